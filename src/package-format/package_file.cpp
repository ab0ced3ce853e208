/*
 * Reads the manifest of a package file in stages, each checking what the next relies on. The fixed
 * header is read first and its lengths are checked against the file size; only then is a buffer of
 * the manifest's length allocated and filled, and its bytes are decoded after their own version
 * check. Failed system calls and short reads come back as EIO, rejected content as EINVAL.
 */
#include "package-format/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace korvane::package {

namespace {

// Built from shifts, so the result does not depend on the host's byte order: 01 02 00 00 gives
// 0x0201 = 513. Each byte is widened first, as shifting a promoted int by 24 could reach its sign
// bit. The caller must make sure that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::unexpected<VfsError> invalid(std::string message) { return std::unexpected(VfsError{"EINVAL", std::move(message)}); }
std::unexpected<VfsError> io(std::string message) { return std::unexpected(VfsError{"EIO", std::move(message)}); }

std::string os_text(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling `buf`.
  auto text = strerror_r(err, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(text), char*>)
    return text;
  else
    return text == 0 ? buf : "os error " + std::to_string(err);
}

// Reads exactly `buf.size()` bytes at `offset`, retrying interrupted reads.
// The error text, when it fails.
std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  // pread may return less than asked. If 10 of 16 bytes arrive, the next round asks for 6 at
  // `offset` + 10. An empty buffer succeeds without a read.
  while (done < buf.size()) {
    auto n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_text(errno);
    }
    // End of file before the buffer is full, for instance when the file shrank after its size was
    // taken.
    if (n == 0) return "failed to fill whole buffer";
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Owns one descriptor, so each early return closes it. Copying is deleted because two owners would
// close the same number twice. A negative value, from a failed open, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace package_format {

std::expected<PackageLayout, VfsError> parse_krvpkg_header_from_prefix(std::span<const std::uint8_t> prefix,
                                                                       std::uint64_t file_size) {
  auto n = std::to_string(kHeaderSize);
  // Must come before the reads below, which go up to byte 15 of `prefix`. The file size is a
  // separate argument and gets its own test.
  if (prefix.size() < kHeaderSize)
    return invalid(".krvpkg header truncated: " + std::to_string(prefix.size()) + " bytes < " + n + " bytes");
  if (file_size < kHeaderSize)
    return invalid(".krvpkg file truncated: " + std::to_string(file_size) + " bytes < " + n + " bytes");
  const auto* p = prefix.data();
  if (le32(p) != kMagic) return invalid("invalid .krvpkg magic");
  if (auto version = le16(p + 4); version != 1)
    return invalid("unsupported .krvpkg format version: " + std::to_string(version));
  if (auto flags = le16(p + 6); flags != 0) return invalid("unsupported .krvpkg flags: " + std::to_string(flags));
  const std::uint32_t m = le32(p + 8);
  const std::uint32_t i = le32(p + 12);
  const std::uint64_t index_start = kHeaderSize + std::uint64_t{m};
  // With m = 100 and i = 50 the index starts at 116 and the data at 166.
  const std::uint64_t data_start = index_start + i;  // at most 16 + 2 * (2^32 - 1): no overflow
  // This one test bounds both chunks, since the manifest and the index end at or before
  // `data_start`. Equality passes and leaves an empty data range.
  if (data_start > file_size)
    return invalid(".krvpkg chunks exceed file size: header " + n + " bytes + manifest " + std::to_string(m) +
                   " bytes + index " + std::to_string(i) + " bytes > " + std::to_string(file_size) + " bytes");
  return PackageLayout{{kHeaderSize, index_start}, {index_start, data_start}, {data_start, file_size}, m, i};
}

std::expected<PackageManifest, VfsError> read_manifest_chunk_from_file(const std::string& path) {
  // Used in messages only; the file is opened with the path's original bytes.
  const std::string shown = util::utf8_lossy(path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io("open " + shown + ": " + os_text(errno));
  struct stat st {};
  // Taken from the open descriptor rather than the path, so size and content belong to the same
  // file even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return io("stat " + shown + ": " + os_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t header[kHeaderSize];
  if (auto e = read_exact(fd.get(), header, 0)) return io("read " + shown + " header: " + *e);
  auto layout = parse_krvpkg_header_from_prefix(header, size);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::vector<std::uint8_t> manifest(layout->manifest_len);  // bounded by the file size
  // pread has no separate seek step to fail; an unreadable offset fails the read.
  if (auto e = read_exact(fd.get(), manifest, layout->manifest.start)) return io("read " + shown + " manifest: " + *e);
  auto decoded = versioned::decode_package_manifest(manifest);
  if (!decoded) return invalid("decode package manifest in " + shown + ": " + decoded.error().outermost());
  // `*decoded` is not a plain local name, so without std::move the manifest would be copied.
  return std::move(*decoded);
}

}  // namespace package_format

namespace versioned {

std::expected<PackageManifest, util::Error> decode_package_manifest(std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string reason) {
    return std::unexpected(util::Error(std::move(reason)).context("decode package manifest"));
  };
  // `le16` reads two bytes without a check of its own.
  if (bytes.size() < 2) return fail("payload too short for embedded version");
  // Separate from the format version in the file header; both have to be 1.
  if (auto version = le16(bytes.data()); version != 1)
    return fail("invalid package manifest version: " + std::to_string(version));
  // The decoder gets only what follows the version, which is an empty span when the payload is
  // exactly two bytes long.
  auto manifest = protocol::bare::decode<PackageManifest>(bytes.subspan(2));
  if (!manifest) return fail(std::move(manifest.error()));
  return std::move(*manifest);
}

}  // namespace versioned
}  // namespace korvane::package
