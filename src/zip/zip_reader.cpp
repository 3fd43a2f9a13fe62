/*
 * Reads a zip archive's central directory into a list of entries with a name index, then decodes
 * one entry at a time through a stored or an inflate decoder. Open reads the end record, walks the
 * central records one after another, then checks every entry's local header against its central
 * record. Any refusal stores its reason for Error and returns false, and Open then calls Close to
 * drop what was read. A caller opens an entry, reads it, then closes it to check the CRC-32. The
 * decoders hold pointers to an entry, the stream and, for inflate, the two window buffers.
 */
#include "zip/zip_reader.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "zip/zip_decoders.h"
#include "zip/zip_format.h"
#include "zip/zip_input_stream.h"

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

CZipFileReader::CZipFileReader(CFileSystem& files) : m_files(files) {}

CZipFileReader::~CZipFileReader() { Close(); }

// Close comes first so that one reader can open several archives in turn; a failed directory read
// is closed again so that FindEntry finds no half-read entries.
bool CZipFileReader::Open(const std::string& path) {
  Close();
  m_error.clear();
  if (!ReadDirectory(path)) {
    Close();
    return false;
  }
  return true;
}

void CZipFileReader::Close() {
  // Decoders point at the entries and the stream: destroy them first.
  m_current.reset();
  m_index.clear();
  m_entries.clear();
  m_stream.reset();
}

const ZipEntry* CZipFileReader::FindEntry(const std::string& name) const {
  auto it = m_index.find(name);
  return it == m_index.end() ? nullptr : it->second;
}

// Returns false so that checks can end with return Refuse(...).
bool CZipFileReader::Refuse(std::string reason) {
  m_error = std::move(reason);
  return false;
}

// Reads at most `limit` of the field's `length` bytes and skips the rest, so the stream always
// ends at the field's end: a length of 1500 with a limit of 1024 reads 1024 bytes and skips 476.
// The zero byte after them ends the string, and assign also stops at an earlier NUL. Runs only
// while the directory is read, when no decoder is using m_inputWindow.
bool CZipFileReader::ReadFixedString(CZipInputStream& stream, std::string& out, int32_t length,
                                     int32_t limit) {
  const int32_t take = std::min(length, limit);
  m_inputWindow.resize(static_cast<size_t>(take) + 1);
  std::fill(m_inputWindow.begin(), m_inputWindow.end(), 0);
  const int64_t got = stream.Read(m_inputWindow.data(), take);
  m_inputWindow[static_cast<size_t>(take)] = 0;
  if (take < length) stream.Skip(length - take);
  out.assign(reinterpret_cast<const char*>(m_inputWindow.data()));
  return got == take && !stream.Failed();
}

bool CZipFileReader::ReadDirectory(const std::string& path) {
  std::unique_ptr<CReadableFile> file;
  CResult opened = m_files.OpenRead(path, &file);
  if (!opened.ok()) return Refuse("cannot open the archive: " + opened.message());
  m_stream.reset(new CZipInputStream(std::move(file)));

  const int64_t fileSize = m_stream->Size();
  if (fileSize < 0) return Refuse("cannot determine the archive's size");
  // Fewer bytes than one end record cannot be an archive.
  if (fileSize < static_cast<int64_t>(kEndRecordSize)) {
    return Refuse("the file is too short to be a zip archive (" + std::to_string(fileSize) +
                  " bytes)");
  }
  if (fileSize > kZipMaxFileSize) return Refuse("archives of 2 GiB or more are not supported");

  int64_t directoryStart = 0;
  int64_t directorySize = 0;
  int64_t shift = 0;
  if (!ReadEndRecord(fileSize, &directoryStart, &directorySize, &shift)) return false;

  m_stream->Seek(directoryStart);
  int64_t consumed = 0;
  // Each record's full size is subtracted from what is left, so a record that claims more bytes
  // than remain is refused instead of being read past the directory.
  while (consumed < directorySize) {
    int64_t recordSize = 0;
    if (!ReadCentralRecord(fileSize, shift, directorySize - consumed, &recordSize)) return false;
    consumed += recordSize;
  }
  // Local headers are read only after every central record, since they need each entry's corrected
  // offset.
  return ReadLocalHeaders(fileSize);
}

// Reads only the last 22 bytes: with archive comments refused, the end record can lie nowhere
// else.
bool CZipFileReader::ReadEndRecord(int64_t fileSize, int64_t* directoryStart,
                                   int64_t* directorySize, int64_t* shift) {
  uint8_t end[kEndRecordSize];
  m_stream->Seek(fileSize - static_cast<int64_t>(kEndRecordSize));
  if (m_stream->Read(end, kEndRecordSize) != static_cast<int64_t>(kEndRecordSize)) {
    return Refuse("cannot read the end of the archive");
  }
  if (DecodeFixed32(end) != kEndRecordSignature) {
    return Refuse(
        "no end-of-directory record in the last 22 bytes "
        "(not a zip archive, or one with an archive comment)");
  }
  if (DecodeFixed16(end + kEndCommentLength) != 0) {
    return Refuse("archives with a comment are not supported");
  }
  // A Zip64 archive is refused only when its locator and its Zip64 end record are both found;
  // otherwise the archive is read as a plain one.
  if (fileSize >= static_cast<int64_t>(kEndRecordSize + kZip64LocatorSize)) {
    // The locator's signature alone proves nothing (the bytes may end a record's comment):
    // a Zip64 archive also has its Zip64 end record where the locator says.
    const int64_t locatorAt = fileSize - static_cast<int64_t>(kEndRecordSize + kZip64LocatorSize);
    uint8_t locator[kZip64LocatorSize];
    uint8_t record[4];
    m_stream->Seek(locatorAt);
    if (m_stream->Read(locator, sizeof(locator)) == static_cast<int64_t>(sizeof(locator)) &&
        DecodeFixed32(locator) == kZip64LocatorSignature) {
      const uint64_t recordAt = DecodeFixed64(locator + kZip64LocatorRecordOffset);
      // A record offset at or past the locator cannot hold a Zip64 end record, so the signature
      // test is skipped.
      if (recordAt < static_cast<uint64_t>(locatorAt)) {
        m_stream->Seek(static_cast<int64_t>(recordAt));
        if (m_stream->Read(record, sizeof(record)) == 4 &&
            DecodeFixed32(record) == kZip64EndRecordSignature) {
          return Refuse("Zip64 archives are not supported");
        }
      }
    }
  }

  const uint32_t statedSize = DecodeFixed32(end + kEndDirectorySize);
  const uint32_t statedOffset = DecodeFixed32(end + kEndDirectoryOffset);
  if (statedSize > kZipMaxFileSize || statedOffset > kZipMaxFileSize) {
    return Refuse("the directory's size or offset needs Zip64, which is not supported");
  }
  *directorySize = statedSize;
  *directoryStart = fileSize - static_cast<int64_t>(kEndRecordSize) - *directorySize;
  if (*directoryStart < 0) return Refuse("the directory is larger than the file");
  // Foreign bytes in front of the archive (a self-extractor stub) move everything by the
  // same distance; the directory itself lies right before the end record.
  *shift = *directoryStart - static_cast<int64_t>(statedOffset);
  return true;
}

// Reads the 46-byte header and the name and skips the extra field and comment, so the stream is
// left at the next record.
bool CZipFileReader::ReadCentralRecord(int64_t fileSize, int64_t shift, int64_t left,
                                       int64_t* recordSize) {
  const std::string record = "directory record " + std::to_string(m_entries.size() + 1);
  uint8_t h[kCentralHeaderSize];
  if (m_stream->Read(h, kCentralHeaderSize) != static_cast<int64_t>(kCentralHeaderSize)) {
    return Refuse(record + " is cut short");
  }
  if (DecodeFixed32(h) != kCentralHeaderSignature) {
    return Refuse(record + " has no central header signature");
  }
  const int32_t nameLength = DecodeFixed16(h + kCentralNameLength);
  const int32_t extraLength = DecodeFixed16(h + kCentralExtraLength);
  const int32_t commentLength = DecodeFixed16(h + kCentralCommentLength);
  *recordSize = static_cast<int64_t>(kCentralHeaderSize) + nameLength + extraLength + commentLength;
  if (*recordSize > left) return Refuse(record + " runs past the directory's end");

  std::unique_ptr<ZipEntry> entry(new ZipEntry);
  if (!ReadFixedString(*m_stream, entry->name, nameLength, kZipNameLimit)) {
    return Refuse(record + ": the name is cut short");
  }
  m_stream->Skip(static_cast<int64_t>(extraLength) + commentLength);

  const uint32_t compressedSize = DecodeFixed32(h + kCentralCompressedSize);
  const uint32_t uncompressedSize = DecodeFixed32(h + kCentralUncompressedSize);
  const uint32_t localOffset = DecodeFixed32(h + kCentralLocalOffset);
  // These are tested before the casts to int32_t below, which would otherwise turn large values
  // negative.
  if (compressedSize > kZipMaxFileSize || uncompressedSize > kZipMaxFileSize ||
      localOffset > kZipMaxFileSize) {
    return Refuse("entry " + Quoted(entry->name) +
                  ": a size or offset of 2 GiB or more (Zip64), which is not supported");
  }
  // The shift from foreign leading bytes applies to every local offset alike.
  const int64_t localHeaderOffset = static_cast<int64_t>(localOffset) + shift;
  if (localHeaderOffset < 0 || localHeaderOffset >= fileSize) {
    return Refuse("entry " + Quoted(entry->name) + ": the local header lies outside the file");
  }
  entry->localHeaderOffset = static_cast<int32_t>(localHeaderOffset);
  entry->method = DecodeFixed16(h + kCentralMethod);
  entry->compressedSize = static_cast<int32_t>(compressedSize);
  entry->uncompressedSize = static_cast<int32_t>(uncompressedSize);
  entry->crc = DecodeFixed32(h + kCentralCrc);

  ZipEntry* indexed = entry.get();
  m_entries.push_back(std::move(entry));
  // A later record with the same name takes over the name; both stay in the list.
  m_index[indexed->name] = indexed;
  return true;
}

// The data offset is computed from the local header's own name and extra lengths, which can differ
// from the central record's.
bool CZipFileReader::ReadLocalHeaders(int64_t fileSize) {
  std::string localName;
  for (const auto& entry : m_entries) {
    const std::string what = "entry " + Quoted(entry->name);
    uint8_t h[kLocalHeaderSize];
    m_stream->Seek(entry->localHeaderOffset);
    if (m_stream->Read(h, kLocalHeaderSize) != static_cast<int64_t>(kLocalHeaderSize)) {
      return Refuse(what + ": the local header is cut short");
    }
    if (DecodeFixed32(h) != kLocalHeaderSignature) {
      return Refuse(what + ": no local header signature at its offset");
    }
    const int32_t nameLength = DecodeFixed16(h + kLocalNameLength);
    const int32_t extraLength = DecodeFixed16(h + kLocalExtraLength);
    const int64_t dataOffset = static_cast<int64_t>(entry->localHeaderOffset) +
                               static_cast<int64_t>(kLocalHeaderSize) + nameLength + extraLength;
    // An offset equal to the file size is allowed: an entry with no data may end the file.
    if (dataOffset > fileSize) return Refuse(what + ": the data starts past the end of the file");
    entry->dataOffset = static_cast<int32_t>(dataOffset);
    if (!ReadFixedString(*m_stream, localName, nameLength, kZipNameLimit)) {
      return Refuse(what + ": the local name is cut short");
    }
    // Both names are cut at the same limit and at their first NUL before they are compared.
    if (localName != entry->name) {
      return Refuse(what + ": the local header names it " + Quoted(localName));
    }
  }
  return true;
}

// The previous decoder is dropped first, so a failed open leaves none and Read then returns 0.
bool CZipFileReader::OpenEntry(const std::string& name) {
  m_current.reset();
  const ZipEntry* entry = FindEntry(name);
  if (entry == nullptr) return Refuse("the archive has no entry named " + Quoted(name));
  if (entry->method == kMethodStored) {
    std::unique_ptr<CZipFileReadInfoStored> stored(
        new CZipFileReadInfoStored(entry, m_stream.get()));
    stored->Init();
    m_current = std::move(stored);
    return true;
  }
  if (entry->method == kMethodDeflated) {
    // Resizing to the same size keeps the buffers, so each opened entry reuses the same windows.
    m_inputWindow.resize(kZipWindowSize);
    m_outputWindow.resize(kZipWindowSize);
    std::unique_ptr<CZipFileReadInfoInflate> inflater(
        new CZipFileReadInfoInflate(entry, m_stream.get(), m_inputWindow.data(), kZipWindowSize,
                                    m_outputWindow.data(), kZipWindowSize));
    if (!inflater->Init()) {
      return Refuse("entry " + Quoted(name) + ": " + inflater->Failure());
    }
    m_current = std::move(inflater);
    return true;
  }
  return Refuse("entry " + Quoted(name) + " uses compression method " +
                std::to_string(entry->method) + ", which cannot be decoded");
}

// Returns 0 with no entry open. On a negative count the failure is saved in m_error and the
// decoder is dropped, so later reads return 0 and CloseEntry refuses because no entry is open.
int32_t CZipFileReader::Read(void* buffer, int32_t size) {
  if (m_current == nullptr) return 0;
  const int32_t n = m_current->Read(static_cast<uint8_t*>(buffer), size);
  if (n < 0) {
    m_error = m_current->Failure();
    m_current.reset();
  }
  return n;
}

// The decoder is dropped whether or not the CRC-32 matches, so a new OpenEntry is needed before
// reading again.
bool CZipFileReader::CloseEntry() {
  if (m_current == nullptr) return Refuse("no entry is open");
  const bool intact = m_current->CheckCrc();
  m_current.reset();
  if (!intact) return Refuse("the CRC-32 of the data differs from the directory's");
  return true;
}
