/*
 * Builds a one-member zip in a single front-to-back pass: a local header with zero CRC and sizes,
 * the member streamed through a raw deflater, a data descriptor with the real values, then the
 * central directory record and the end record. CDeflater owns the zlib stream and pushes its
 * output straight into `out`. PutCommonFields writes the shared block, so the local and central
 * headers agree field for field. The path-based overload opens both files, delegates to the stream
 * overload, and removes the zip if anything fails.
 */
#include "build/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/coding.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint16_t kVersionNeeded = 20;  // 2.0: deflate
// Made by a Unix host, format 2.0: the external attributes below are Unix permissions.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodDeflate = 8;
// 2000-01-01 00:00:00 in MS-DOS form: any fixed time a zip time stamp can hold.
constexpr uint16_t kDosTime = 0;
// Year offset from 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4: (20 << 9) | (1
// << 5) | 1 = 10273.
constexpr uint16_t kDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
// A regular file readable by everyone (0100644 in the high 16 bits).
constexpr uint32_t kExternalAttributes = 0100644u << 16;

// Fixed parts of each record; the variable-length member name follows the local and central
// headers.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kDescriptorSize = 16;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;

constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kWriteChunk = 256 << 10;

// Raw deflate stream at level 9; ended when destroyed.
class CDeflater {
 public:
  CDeflater() {
    // Negative window bits (-15) select a raw deflate stream with no zlib header or Adler-32
    // trailer; level 9, memory level 8.
    m_ok = deflateInit2(&m_stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~CDeflater() {
    if (m_ok) deflateEnd(&m_stream);
  }
  CDeflater(const CDeflater&) = delete;
  CDeflater& operator=(const CDeflater&) = delete;

  bool ok() const { return m_ok; }

  // Deflates `n` bytes (or finishes the stream when `finish`), appending the output
  // to `out` and counting it in `*written`.
  CResult Feed(const uint8_t* data, size_t n, bool finish, CWritableFile& out,
               uint64_t* written) {
    m_stream.next_in = const_cast<Bytef*>(data);
    m_stream.avail_in = static_cast<uInt>(n);
    for (;;) {
      m_stream.next_out = m_buffer.data();
      m_stream.avail_out = static_cast<uInt>(m_buffer.size());
      const int z = deflate(&m_stream, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible on this call, so it is not treated as a
      // failure.
      if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
        return CResult::Error(EError::kOther, "deflate failed");
      }
      const size_t produced = m_buffer.size() - m_stream.avail_out;
      if (produced > 0) {
        CResult r = out.Append(m_buffer.data(), produced);
        if (!r.ok()) return r;
        *written += produced;
      }
      // Without finish, the input is consumed once avail_in is 0 and the buffer was not filled; a
      // full buffer may mean more output is pending, so the loop goes on. With finish, it repeats
      // until Z_STREAM_END.
      if (finish ? z == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out != 0)) {
        return CResult::Ok();
      }
    }
  }

 private:
  z_stream m_stream{};
  bool m_ok = false;
  std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kWriteChunk);
};

// The fields that the local and the central header share, from "version needed" on.
void PutCommonFields(uint8_t* p, uint32_t crc, uint32_t compressed, uint32_t size,
                     uint16_t nameLength) {
  EncodeFixed16(p + 0, kVersionNeeded);
  EncodeFixed16(p + 2, kFlagDataDescriptor);
  EncodeFixed16(p + 4, kMethodDeflate);
  EncodeFixed16(p + 6, kDosTime);
  EncodeFixed16(p + 8, kDosDate);
  EncodeFixed32(p + 10, crc);
  EncodeFixed32(p + 14, compressed);
  EncodeFixed32(p + 18, size);
  EncodeFixed16(p + 22, nameLength);
  EncodeFixed16(p + 24, 0);  // extra field length
}

}  // namespace

CResult WriteSingleMemberZip(CReadableFile& source, const std::string& memberName,
                             CWritableFile& out) {
  if (memberName.empty() || memberName.size() > 0xFFFF) {
    return CResult::Error(EError::kInvalidArgument,
                          "a zip member name must have 1 to 65535 bytes");
  }
  const int64_t sourceSize = source.Size();
  // A negative size is the file's way of reporting that it cannot tell its size.
  if (sourceSize < 0) return CResult::Error(EError::kIo, "cannot tell its size");
  const uint64_t size = static_cast<uint64_t>(sourceSize);
  if (size > kMaxZipMemberSize) {
    return CResult::Error(EError::kTooLarge, "larger than a zip member may be (2 GiB - 1)");
  }
  const uint16_t nameLength = static_cast<uint16_t>(memberName.size());

  uint8_t local[kLocalHeaderSize];
  EncodeFixed32(local, kLocalHeaderSignature);
  // Flag bit 3 is set in PutCommonFields, so readers take CRC and sizes from the descriptor and
  // the central record.
  PutCommonFields(local + 4, 0, 0, 0, nameLength);  // the descriptor carries them
  CResult r = out.Append(local, sizeof local);
  if (r.ok()) r = out.Append(memberName.data(), memberName.size());
  if (!r.ok()) return r;

  CDeflater deflater;
  if (!deflater.ok()) return CResult::Error(EError::kOther, "cannot start deflate");
  // The chunk is at most 1 MiB. An empty source gets an empty chunk, the loop is skipped, and the
  // finishing Feed still writes an empty deflate stream.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, kReadChunk)));
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t compressed = 0;
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, chunk.size()));
    const int64_t got = source.ReadAt(at, chunk.data(), want);
    if (got < 0) return CResult::Error(EError::kIo, "read error");
    // A short read is refused so that the CRC and size in the descriptor describe the bytes
    // actually deflated.
    if (static_cast<size_t>(got) != want) {
      return CResult::Error(EError::kIo, "the file became shorter while it was read");
    }
    crc = crc32(crc, chunk.data(), static_cast<uInt>(want));
    r = deflater.Feed(chunk.data(), want, false, out, &compressed);
    if (!r.ok()) return r;
    at += want;
  }
  r = deflater.Feed(nullptr, 0, true, out, &compressed);
  if (!r.ok()) return r;
  // Checked after finishing, because incompressible data can deflate to slightly more bytes than
  // it had.
  if (compressed > kMaxZipMemberSize) {
    return CResult::Error(EError::kTooLarge, "its deflated form is larger than 2 GiB - 1");
  }
  const uint32_t crc32Value = static_cast<uint32_t>(crc);
  const uint32_t compressed32 = static_cast<uint32_t>(compressed);
  // Lossless: size was already limited to kMaxZipMemberSize.
  const uint32_t size32 = static_cast<uint32_t>(size);

  uint8_t descriptor[kDescriptorSize];
  EncodeFixed32(descriptor, kDescriptorSignature);
  EncodeFixed32(descriptor + 4, crc32Value);
  EncodeFixed32(descriptor + 8, compressed32);
  EncodeFixed32(descriptor + 12, size32);
  r = out.Append(descriptor, sizeof descriptor);
  if (!r.ok()) return r;

  uint8_t central[kCentralHeaderSize];
  EncodeFixed32(central, kCentralHeaderSignature);
  EncodeFixed16(central + 4, kVersionMadeBy);
  PutCommonFields(central + 6, crc32Value, compressed32, size32, nameLength);
  EncodeFixed16(central + 32, 0);  // comment length
  EncodeFixed16(central + 34, 0);  // disk number
  EncodeFixed16(central + 36, 0);  // internal attributes
  EncodeFixed32(central + 38, kExternalAttributes);
  // The offsets count from the first byte this function appended, where the local header was
  // written.
  EncodeFixed32(central + 42, 0);  // local header offset
  r = out.Append(central, sizeof central);
  if (r.ok()) r = out.Append(memberName.data(), memberName.size());
  if (!r.ok()) return r;

  // Everything written before the central record. Example: a 5-byte name and 100 deflated bytes
  // give 30 + 5 + 100 + 16 = 151.
  const uint64_t directoryOffset =
      kLocalHeaderSize + memberName.size() + compressed + kDescriptorSize;
  uint8_t end[kEndSize];
  EncodeFixed32(end, kEndSignature);
  EncodeFixed16(end + 4, 0);   // this disk
  EncodeFixed16(end + 6, 0);   // disk of the directory
  EncodeFixed16(end + 8, 1);   // records on this disk
  EncodeFixed16(end + 10, 1);  // records in all
  // Size of the central directory: its 46-byte fixed part plus the name.
  EncodeFixed32(end + 12, static_cast<uint32_t>(kCentralHeaderSize + memberName.size()));
  EncodeFixed32(end + 16, static_cast<uint32_t>(directoryOffset));
  EncodeFixed16(end + 20, 0);  // comment length
  return out.Append(end, sizeof end);
}

CResult WriteSingleMemberZip(CFileSystem& files, const std::string& sourcePath,
                             const std::string& memberName, const std::string& zipPath) {
  std::unique_ptr<CReadableFile> source;
  CResult r = files.OpenRead(sourcePath, &source);
  if (!r.ok()) return r;
  std::unique_ptr<CWritableFile> out;
  r = files.OpenWrite(zipPath, &out);
  if (!r.ok()) return r;
  r = WriteSingleMemberZip(*source, memberName, *out);
  // The context names the source path, since the stream overload knows neither path.
  if (!r.ok()) r = r.WithContext(sourcePath);
  // Close runs even after a failure. Its own error is reported only when nothing failed earlier,
  // tagged with the zip path.
  const CResult closed = out->Close();
  if (r.ok() && !closed.ok()) r = closed.WithContext(zipPath);
  // Removes the partial or unflushed archive so that no half-written zip remains.
  if (!r.ok()) files.Delete(zipPath);
  return r;
}
