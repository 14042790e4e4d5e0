// Reading the key-value pairs of a GGUF header. The fixed part (magic, version, counts) must be
// sound or the file is refused; after it, the first broken pair ends the reading and the pairs
// before it are kept, because a partly readable header still tells what the model is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "system/gguf_header.h"

namespace quenlo::system {

static_assert(std::endian::native == std::endian::little,
              "GGUF numbers are little-endian and read as they lie");

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF"
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kLastType = 12;
// A string's length prefix; an array's element type and count.
constexpr std::uint64_t kStringPrefix = 8;
constexpr std::uint64_t kArrayPrefix = 12;

// Width of a value of a fixed-size type, 0 for strings and arrays.
std::uint64_t fixedWidth(std::uint32_t type) {
  static constexpr std::uint64_t kWidths[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return kWidths[type];
}

// ---- Walking a vocabulary ----------------------------------------------------------------
//
// Each string's place is known only once the length before it is read, so a plain walk is one
// chain of dependent loads and runs at the cache's latency, several times slower than reading
// the same bytes. Lanes walk several stretches of one vocabulary at once instead: lane 0 from
// the true start, every other lane from a place guessed to start a string further on. A lane
// counts only once the lane before it has stood exactly on its start, so a wrong guess (or a
// hostile file) costs time, never a wrong result.

// Eight chains keep the processor's loads overlapped; with four the walk still waited on them,
// and more gained nothing.
constexpr int kLanes = 8;
// Strings walked one by one before a lane round: the first measure the strings' average size;
// after a round that got nowhere the stretch doubles, so that strings the lanes cannot take
// cost little more than walking them in order.
constexpr std::uint64_t kInOrderStretch = 256;
// Fewer steps per lane than this cost more to lay out than they save.
constexpr std::uint64_t kMinLaneSteps = 64;
// Lanes start this many eighths of a lane's expected stretch apart, short of it, so that each
// lane reaches the next one's start within its steps even where the strings grow longer.
constexpr std::uint64_t kLaneSpacingEighths = 7;
// How far past a guessed place a string's start is looked for.
constexpr std::size_t kStartSearch = 256;
// Lanes take this many steps between checks.
constexpr std::uint64_t kLaneBlock = 8;
// Blocks take only strings shorter than this, so that a block, checked once, cannot take a lane
// out of the window; a longer string is left to a careful block.
constexpr std::uint64_t kShortString = 256;
// How far a block of short strings can take a lane.
constexpr std::size_t kLaneBlockReach = kLaneBlock * (kStringPrefix + kShortString - 1);
constexpr std::uint64_t kNever = ~std::uint64_t{0};

std::uint64_t lengthAt(const char* at) {
  std::uint64_t length;
  std::memcpy(&length, at, sizeof length);
  return length;
}

GGUFStringWalk walkInOrder(std::span<const char> bytes, GGUFStringWalk walk, std::uint64_t count) {
  for (; count > 0 && bytes.size() - walk.end >= kStringPrefix; --count) {
    std::uint64_t length = lengthAt(bytes.data() + walk.end);
    if (length > kMaxGGUFStringLength || length > bytes.size() - walk.end - kStringPrefix) break;
    walk.end += kStringPrefix + length;
    ++walk.walked;
  }
  return walk;
}

// The first place from `from` on, up to `last`, holding the length of a short string: seven zero
// bytes in a row, which text does not hold, so it is almost always where a string starts. Null
// when there is none close by.
const char* likelyStringStart(const char* from, const char* last) {
  for (const char* at = from; at <= last && at - from < static_cast<std::ptrdiff_t>(kStartSearch);
       ++at) {
    if (lengthAt(at) < kShortString) return at;
  }
  return nullptr;
}

using LanePlaces = std::array<const char*, kLanes>;

struct Lanes {
  LanePlaces start;
  LanePlaces at;
  std::array<std::uint64_t, kLanes> taken;  // steps each lane took
  // Steps after which lane k stood on lane k+1's start, or kNever.
  std::array<std::uint64_t, kLanes - 1> reachedNext;
};

// One block of short strings for every lane; false, with `at` unchanged, at a longer one.
// Branch-light, so that the lanes' loads overlap.
bool stepBlock(LanePlaces& at) {
  LanePlaces next = at;
#pragma GCC unroll 16
  for (std::uint64_t step = 0; step < kLaneBlock; ++step) {
#pragma GCC unroll 16
    for (int k = 0; k < kLanes; ++k) {
      const std::uint64_t length = lengthAt(next[k]);
      if (length >= kShortString) return false;
      next[k] += kStringPrefix + length;
    }
  }
  at = next;
  return true;
}

// One block for every lane with each length read whole, for a block holding a long string or
// near the end: a lane stops before a string it cannot walk (too long, or leaving its next
// length past `last`). Returns the steps each lane took.
std::array<std::uint64_t, kLanes> stepBlockCarefully(LanePlaces& at, const char* last) {
  std::array<std::uint64_t, kLanes> done{};
  for (int k = 0; k < kLanes; ++k) {
    for (; done[k] < kLaneBlock; ++done[k]) {
      const std::uint64_t length = lengthAt(at[k]);
      const auto left = static_cast<std::uint64_t>(last - at[k]);
      if (length > kMaxGGUFStringLength || kStringPrefix + length > left) break;
      at[k] += kStringPrefix + length;
    }
  }
  return done;
}

const char* furthest(const LanePlaces& at) {
  const char* furthest = at[0];
#pragma GCC unroll 16
  for (int k = 1; k < kLanes; ++k) furthest = std::max(furthest, at[k]);
  return furthest;
}

// The step of the block just taken from `from` on which the lane stood on `target`, which it
// reached or passed in that block; kNever when it stepped over it.
std::uint64_t stepOnto(const char* from, const char* target) {
  for (std::uint64_t step = 1; step <= kLaneBlock; ++step) {
    from += kStringPrefix + lengthAt(from);
    if (from >= target) return from == target ? step : kNever;
  }
  return kNever;
}

// Moves every lane on from its start by blocks, up to `steps` steps, until a lane meets a string
// it cannot walk or every lane has passed the next one's start (further steps would only repeat
// the next lanes' work). Out of line, so that the lanes stay in registers for the whole loop.
[[gnu::noinline]] void stepLanes(const char* last, std::uint64_t steps, Lanes& lanes) {
  const char* blockLimit = last - kLaneBlockReach;  // where a block of short strings still fits
  LanePlaces at = lanes.start;
  // Lane k+1's start while lane k is short of it, then beyond any place.
  std::array<std::uintptr_t, kLanes - 1> ahead;
#pragma GCC unroll 16
  for (int k = 0; k < kLanes - 1; ++k) ahead[k] = std::bit_cast<std::uintptr_t>(lanes.start[k + 1]);
  int passed = 0;
  auto notePassing = [&](const LanePlaces& from, std::uint64_t taken) {
#pragma GCC unroll 16
    for (int k = 0; k < kLanes - 1; ++k) {
      if (std::bit_cast<std::uintptr_t>(at[k]) < ahead[k]) continue;
      ahead[k] = ~std::uintptr_t{0};
      ++passed;
      if (auto step = stepOnto(from[k], lanes.start[k + 1]); step != kNever) {
        lanes.reachedNext[k] = taken + step;
      }
    }
  };

  std::uint64_t taken = 0;
  for (; taken + kLaneBlock <= steps && passed < kLanes - 1; taken += kLaneBlock) {
    const LanePlaces from = at;
    if (furthest(at) <= blockLimit && stepBlock(at)) {
      notePassing(from, taken);
      continue;
    }
    const auto done = stepBlockCarefully(at, last);
    notePassing(from, taken);
    if (std::ranges::any_of(done, [](std::uint64_t steps) { return steps < kLaneBlock; })) {
      for (int k = 0; k < kLanes; ++k) lanes.taken[k] = taken + done[k];
      lanes.at = at;
      return;
    }
  }
  lanes.taken.fill(taken);
  lanes.at = at;
}

// One round of lanes over at most `count` strings after `walk`, the strings averaging `stride`
// bytes: `walk` moved on by what the lanes proved, or unchanged where they cannot be laid out.
GGUFStringWalk laneRound(std::span<const char> bytes, GGUFStringWalk walk, std::uint64_t count,
                         std::size_t stride) {
  const std::size_t room = bytes.size() - walk.end;
  const std::uint64_t steps = std::min<std::uint64_t>(count, room / stride) / kLanes;
  if (steps < kMinLaneSteps || room < kStringPrefix + kLaneBlockReach) return walk;
  const char* last = bytes.data() + bytes.size() - kStringPrefix;
  const std::size_t spacing = steps * stride / 8 * kLaneSpacingEighths;

  Lanes lanes;
  lanes.start[0] = bytes.data() + walk.end;
  for (int k = 1; k < kLanes; ++k) {
    // A lane with no start of its own walks the one before it again and never counts.
    const char* start = likelyStringStart(lanes.start[0] + k * spacing, last);
    lanes.start[k] = start != nullptr ? start : lanes.start[k - 1];
  }
  lanes.reachedNext.fill(kNever);
  stepLanes(last, steps, lanes);

  // Follow the lanes from the first: each one's stretch counts only if the lane before it stood
  // on its start, and then begins that many strings after the previous one's start.
  int lane = 0;
  std::uint64_t before = 0;
  for (; lane < kLanes - 1 && lanes.reachedNext[lane] != kNever; ++lane) {
    before += lanes.reachedNext[lane];
  }
  return {static_cast<std::size_t>(lanes.at[lane] - bytes.data()),
          walk.walked + before + lanes.taken[lane]};
}

}  // namespace

GGUFStringWalk walkGGUFStrings(std::span<const char> bytes, std::size_t at, std::uint64_t count) {
  GGUFStringWalk walk{at, 0};
  std::uint64_t stretch = kInOrderStretch;
  while (walk.walked < count) {
    if (stretch > 0) {
      const std::uint64_t want = std::min(count - walk.walked, stretch);
      const std::uint64_t walkedBefore = walk.walked;
      walk = walkInOrder(bytes, walk, want);
      if (walk.walked - walkedBefore < want) break;  // a string the caller must read
    }
    const std::size_t stride = (walk.end - at + walk.walked - 1) / walk.walked;
    const std::uint64_t walkedBefore = walk.walked;
    walk = laneRound(bytes, walk, count - walk.walked, stride);
    const bool gotFar = walk.walked - walkedBefore >= kMinLaneSteps;
    stretch = gotFar ? 0 : std::max(2 * stretch, kInOrderStretch);
  }
  return walk;
}

namespace {

// ---- The file ----------------------------------------------------------------------------

// The first read of a header; each later one reads twice as much up to kLargestRead, so a
// small header costs one read and a vocabulary of megabytes a few, while a model's tensor data
// after the header is hardly read.
constexpr std::size_t kFirstRead = 256 * 1024;
constexpr std::size_t kLargestRead = 1024 * 1024;

const Error kEndOfFile("unexpected end of file");

// The file read front to back through one window of it: small reads copy out of the window,
// skips inside it cost nothing, skips past it seek, and a vocabulary is walked where it lies.
class HeaderBytes {
 public:
  HeaderBytes() = default;
  HeaderBytes(const HeaderBytes&) = delete;
  HeaderBytes& operator=(const HeaderBytes&) = delete;
  ~HeaderBytes() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fails with "open <path>: <the system's reason>".
  Status open(const std::filesystem::path& path);

  // Size of the file when it was opened.
  std::uint64_t size() const { return size_; }
  // Bytes between the read position and the end of the file.
  std::uint64_t remaining() const { return size_ - position(); }

  // Exactly `n` bytes into `out`; fails at the end of the file.
  Status read(void* out, std::size_t n) {
    if (n <= available()) {
      std::memcpy(out, window_.get() + next_, n);
      next_ += n;
      return {};
    }
    return readAcross(static_cast<char*>(out), n);
  }

  // Moves the read position `n` bytes on.
  Status skip(std::uint64_t n) {
    if (n <= available()) {
      next_ += n;
      return {};
    }
    if (n > remaining()) return fail(kEndOfFile);
    windowStart_ = position() + n;  // the next read refills from there
    next_ = filled_ = 0;
    return {};
  }

  // Moves past `count` strings (a vocabulary); fails on a length over kMaxGGUFStringLength or at
  // the end of the file.
  Status skipStrings(std::uint64_t count);

 private:
  std::uint64_t position() const { return windowStart_ + next_; }
  std::size_t available() const { return filled_ - next_; }
  Status readAcross(char* out, std::size_t n);
  Status refill();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::unique_ptr<char[]> window_;
  std::size_t capacity_ = 0;
  std::size_t readSize_ = 0;       // of the next refill
  std::uint64_t windowStart_ = 0;  // file offset of window_[0]
  std::size_t next_ = 0;           // next unread byte of the window
  std::size_t filled_ = 0;         // bytes of the window holding file data
};

Status HeaderBytes::open(const std::filesystem::path& path) {
  auto failure = [&path](int code) {
    return failf("open {}: {}", path.string(), std::system_category().message(code));
  };
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block us
  if (fd_ < 0) return failure(errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return failure(errno);
  if (!S_ISREG(info.st_mode)) return failure(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  size_ = static_cast<std::uint64_t>(info.st_size);
  capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kLargestRead));
  readSize_ = std::min(kFirstRead, capacity_);
  window_ = std::make_unique_for_overwrite<char[]>(capacity_);
  return {};
}

Status HeaderBytes::readAcross(char* out, std::size_t n) {
  if (n > remaining()) return fail(kEndOfFile);
  while (true) {
    std::size_t take = std::min(n, available());
    std::memcpy(out, window_.get() + next_, take);
    next_ += take;
    out += take;
    n -= take;
    if (n == 0) return {};
    if (auto filled = refill(); !filled) return filled;
  }
}

// Replaces the window, all read, with the next stretch of the file.
Status HeaderBytes::refill() {
  windowStart_ += next_;
  next_ = filled_ = 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(readSize_, remaining()));
  if (want == 0) return fail(kEndOfFile);
  while (true) {
    ssize_t got = ::pread(fd_, window_.get(), want, static_cast<off_t>(windowStart_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error(std::system_category().message(errno)));
    if (got == 0) return fail(kEndOfFile);  // the file shrank since it was opened
    filled_ = static_cast<std::size_t>(got);
    readSize_ = std::min(readSize_ * 2, capacity_);
    return {};
  }
}

Status HeaderBytes::skipStrings(std::uint64_t count) {
  while (count > 0) {
    auto walk = walkGGUFStrings({window_.get(), filled_}, next_, count);
    next_ = walk.end;
    count -= walk.walked;
    if (count == 0) return {};
    // The next string is too long or crosses the window's end: read it the careful way.
    std::uint64_t length = 0;
    if (auto read = this->read(&length, sizeof length); !read) return read;
    if (length > kMaxGGUFStringLength) return failf("string too long: {}", length);
    if (auto skipped = skip(length); !skipped) return skipped;
    --count;
  }
  return {};
}

// ---- The pairs ---------------------------------------------------------------------------

class PairReader {
 public:
  explicit PairReader(HeaderBytes& file) : file_(file) {}

  template <typename T>
  Result<T> scalar() {
    T value;
    if (auto status = file_.read(&value, sizeof value); !status) return fail(status.error());
    return value;
  }

  Result<std::string> string() {
    auto length = scalar<std::uint64_t>();
    if (!length) return fail(length.error());
    if (*length > kMaxGGUFStringLength) return failf("string too long: {}", *length);
    if (*length > file_.remaining()) return fail("unexpected end of file");
    retained_ += *length;
    if (retained_ > kMaxGGUFRetainedBytes) {
      return failf("header text over {} bytes", kMaxGGUFRetainedBytes);
    }
    std::string text(*length, '\0');
    if (auto status = file_.read(text.data(), text.size()); !status) return fail(status.error());
    return text;
  }

  Result<std::pair<std::string, GGUFValue>> pair() {
    auto key = string();
    if (!key) return fail(key.error());
    auto type = scalar<std::uint32_t>();
    if (!type) return fail(type.error());
    auto read = value(*type);
    if (!read) return fail(read.error());
    return std::pair(std::move(*key), std::move(*read));
  }

 private:
  Result<GGUFValue> value(std::uint32_t type) {
    switch (type) {
      case 0: return as<std::uint8_t>();
      case 1: return as<std::int8_t>();
      case 2: return as<std::uint16_t>();
      case 3: return as<std::int16_t>();
      case 4: return as<std::uint32_t>();
      case 5: return as<std::int32_t>();
      case 6: return as<float>();
      case 7: return boolean();
      case kTypeString: return valueOf(string());
      case kTypeArray: {
        if (auto skipped = skipArray(1); !skipped) return fail(skipped.error());
        return GGUFValue();
      }
      case 10: return as<std::uint64_t>();
      case 11: return as<std::int64_t>();
      case 12: return as<double>();
      default: return failf("unknown GGUF value type: {}", type);
    }
  }

  template <typename T>
  static Result<GGUFValue> valueOf(Result<T> read) {
    if (!read) return fail(read.error());
    return GGUFValue(std::move(*read));
  }

  template <typename T>
  Result<GGUFValue> as() {
    return valueOf(scalar<T>());
  }

  Result<GGUFValue> boolean() {
    auto byte = scalar<std::uint8_t>();
    if (!byte) return fail(byte.error());
    return GGUFValue(*byte != 0);
  }

  // Reads past an array without keeping it. Every count is checked against what is left of
  // the file before anything is done with it.
  Status skipArray(int depth) {
    if (depth > kMaxGGUFArrayNesting) {
      return failf("arrays nested deeper than {}", kMaxGGUFArrayNesting);
    }
    auto type = scalar<std::uint32_t>();
    if (!type) return fail(type.error());
    auto count = scalar<std::uint64_t>();
    if (!count) return fail(count.error());
    if (*type > kLastType) return failf("unknown array element type: {}", *type);
    std::uint64_t width = fixedWidth(*type);
    std::uint64_t smallest = width > 0 ? width : *type == kTypeString ? kStringPrefix : kArrayPrefix;
    if (*count > file_.remaining() / smallest) return fail("unexpected end of file");
    if (width > 0) return file_.skip(*count * width);
    if (*type == kTypeString) return file_.skipStrings(*count);  // a vocabulary
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto skipped = skipArray(depth + 1); !skipped) return skipped;
    }
    return {};
  }

  HeaderBytes& file_;
  std::uint64_t retained_ = 0;
};

// The pairs up to the first one that cannot be read.
GGUFKeyValues readPairs(PairReader& reader, std::uint64_t count,
                        const std::filesystem::path& path) {
  GGUFKeyValues pairs;
  if (count > kMaxGGUFPairs) {
    log::debug("[gguf] header names more pairs than are read", {{"path", path.string()}, {"pairs", count}});
    count = kMaxGGUFPairs;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto pair = reader.pair();
    if (!pair) {
      log::debug("[gguf] header reading stopped early",
                 {{"path", path.string()}, {"pairs", pairs.size()}, log::err(pair.error())});
      break;
    }
    pairs.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return pairs;
}

}  // namespace

Result<GGUFHeader> readGGUFHeader(const std::filesystem::path& path) {
  HeaderBytes file;
  if (auto opened = file.open(path); !opened) return wrap(opened.error(), "open gguf");
  PairReader reader(file);

  auto magic = reader.scalar<std::uint32_t>();
  if (!magic) return wrap(magic.error(), "read magic");
  if (*magic != kMagic) return failf("not a GGUF file (magic: 0x{:08x})", *magic);
  auto version = reader.scalar<std::uint32_t>();
  if (!version) return wrap(version.error(), "read version");
  if (*version != 2 && *version != 3) return failf("unsupported GGUF version: {}", *version);
  auto tensors = reader.scalar<std::uint64_t>();
  if (!tensors) return wrap(tensors.error(), "read n_tensors");
  auto count = reader.scalar<std::uint64_t>();
  if (!count) return wrap(count.error(), "read n_kv");

  return GGUFHeader{readPairs(reader, *count, path), file.size()};
}

Result<GGUFKeyValues> ParseGGUFKV(const std::filesystem::path& path) {
  auto header = readGGUFHeader(path);
  if (!header) return fail(header.error());
  return std::move(header->pairs);
}

}  // namespace quenlo::system
