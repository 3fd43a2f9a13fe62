/*
 * Generates a two-version test client and moves it between maps and a temporary folder.
 * SampleBytes makes the seeded byte streams, MakeArchive wraps member strings in the game archive
 * layout, MakeSampleClient combines both into old and new file maps, and WriteClient and
 * ReadClient copy such a map to and from a subfolder of a CTempDir.
 */
#include "support/sample_client.h"

#include "support/game_archive.h"

std::string SampleBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // Adding 1 starts seed 0 at state 1, since a zero state would stay zero through the shifts and
  // xors below.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string MakeArchive(const std::vector<std::string>& members, uint32_t version) {
  std::string data;
  std::vector<std::string> records;
  for (size_t i = 0; i < members.size(); ++i) {
    // Each record: the member's offset and size, then its name.
    const uint32_t offset = static_cast<uint32_t>(kGameArchiveHeaderSize + data.size());
    records.push_back(U32Bytes(offset) + U32Bytes(static_cast<uint32_t>(members[i].size())) +
                      "member" + std::to_string(i));
    data += members[i];
  }
  const std::string lead =
      "MRPA" + U32Bytes(version) + U32Bytes(static_cast<uint32_t>(members.size()));
  return BuildTestArchive(records, data, lead, '\0').bytes;
}

CSampleClient MakeSampleClient(uint64_t seed) {
  CSampleClient c;
  std::vector<std::string> members;
  // Member i is 3000 + 137*i bytes (3000 to 8343); replacements use seeds from seed*100 + 500,
  // which no member uses.
  for (int i = 0; i < 40; ++i) members.push_back(SampleBytes(3000 + 137 * i, seed * 100 + i));

  // Kept, replaced (other size), dropped and added members.
  std::vector<std::string> changed = members;
  changed[5] = SampleBytes(4500, seed * 100 + 500);
  // Erasing member 20 shifts later ones down, so changed[30] replaces what was member 31, and the
  // push_back restores the count to 40.
  changed.erase(changed.begin() + 20);
  changed[30] = SampleBytes(100, seed * 100 + 501);
  changed.push_back(SampleBytes(7000, seed * 100 + 502));
  c.oldFiles["char1.pkg"] = MakeArchive(members, 1);
  c.newFiles["char1.pkg"] = MakeArchive(changed, 2);

  // Record names come from position, so in the new map2 "member0" labels what was member 39's
  // bytes.
  std::vector<std::string> reordered(members.rbegin(), members.rend());
  c.oldFiles["data/map2.pkg"] = MakeArchive(members, 1);
  c.newFiles["data/map2.pkg"] = MakeArchive(reordered, 2);

  const std::string sound = MakeArchive({SampleBytes(5000, seed + 7)}, 1);
  c.oldFiles["sound.pkg"] = sound;
  c.newFiles["sound.pkg"] = sound;
  c.newFiles["extra.pkg"] = MakeArchive({SampleBytes(2000, seed + 8)}, 1);
  c.oldFiles["tiny.pkg"] = "tiny old";
  c.newFiles["tiny.pkg"] = "tiny new, still short";

  const std::string exe = SampleBytes(60000, seed + 9);
  c.oldFiles["client.exe"] = exe;
  // Keeps the first 20000 and last 39500 bytes and puts 900 new bytes in place of the 500 between,
  // giving 60400 bytes.
  c.newFiles["client.exe"] = exe.substr(0, 20000) + SampleBytes(900, seed + 10) + exe.substr(20500);
  c.oldFiles["bin/render.dll"] = SampleBytes(30000, seed + 11);
  c.newFiles["bin/render.dll"] = SampleBytes(31000, seed + 12);
  std::string notes;
  for (int i = 0; i < 100; ++i) notes += "line " + std::to_string(i) + " of the notes\r\n";
  c.oldFiles["readme.txt"] = notes;
  c.newFiles["readme.txt"] = notes + "a new line\r\n";
  c.newFiles["docs/new notes.txt"] = "added in the new version\n";
  c.oldFiles["config.ini"] = "[client]\r\n";
  c.newFiles["config.ini"] = "[client]\r\n";
  c.oldFiles["retired.dat"] = "only in the old version";
  return c;
}

void WriteClient(const CTempDir& dir, const std::string& sub,
                 const std::map<std::string, std::string>& files) {
  for (const auto& f : files) dir.Write(sub.empty() ? f.first : sub + "/" + f.first, f.second);
}

std::map<std::string, std::string> ReadClient(const CTempDir& dir, const std::string& sub) {
  std::map<std::string, std::string> files;
  const std::string prefix = sub.empty() ? "" : sub + "/";
  for (const std::string& name : dir.List()) {
    // With an empty sub every listed name passes; otherwise only names under sub + "/" are kept,
    // with that prefix cut off.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    files[name.substr(prefix.size())] = dir.Read(name);
  }
  return files;
}
