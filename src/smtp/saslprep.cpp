#include <korvex/smtp/saslprep.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include <korvex/platform/host_text.h>
#include <korvex/smtp/saslprep_tables.h>

namespace korvex::smtp {
namespace {

namespace tables = saslprep_tables;

// One character on its way through the normalisation, with the character of
// the input it comes from (1 for the first), for the reason of a refusal.
struct Unit {
  char32_t c;
  char32_t from;
  std::uint32_t position;
};

// The entry of a table of ranges (first << shift | value) that holds `c`.
template <std::size_t N>
std::uint32_t RangeValue(const std::uint32_t (&table)[N], char32_t c, unsigned shift) {
  const auto after = std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                                      [shift](std::uint32_t code, std::uint32_t entry) { return code < (entry >> shift); });
  return *(after - 1) & ((1u << shift) - 1);
}

std::uint32_t Flags(char32_t c) { return RangeValue(tables::kFlags, c, 6); }

unsigned CombiningClass(char32_t c) {
  if (c < 0x300) return 0;  // the first combining mark is U+0300
  return RangeValue(tables::kCombiningClasses, c, 8);
}

// The Hangul syllables decompose and compose by arithmetic (Unicode 3.2,
// section 3.12).
constexpr char32_t kSyllableFirst = 0xAC00;
constexpr char32_t kLeadingFirst = 0x1100;
constexpr char32_t kVowelFirst = 0x1161;
constexpr char32_t kTrailingBase = 0x11A7;  // one before the first trailing consonant
constexpr char32_t kLeadingCount = 19;
constexpr char32_t kVowelCount = 21;
constexpr char32_t kTrailingCount = 28;
constexpr char32_t kSyllableCount = kLeadingCount * kVowelCount * kTrailingCount;

bool IsSyllable(char32_t c) { return c >= kSyllableFirst && c < kSyllableFirst + kSyllableCount; }

// The decomposition of `c` in the table, as UTF-16 in [begin, end); false
// when `c` has none there.
bool TableDecomposition(char32_t c, const std::uint16_t*& begin, const std::uint16_t*& end) {
  constexpr unsigned kShift = 14;
  const auto found = std::lower_bound(std::begin(tables::kDecomposed), std::end(tables::kDecomposed) - 1, c,
                                      [](std::uint32_t entry, char32_t code) { return (entry >> kShift) < code; });
  if (found == std::end(tables::kDecomposed) - 1 || (*found >> kShift) != c) return false;
  constexpr std::uint32_t kStart = (1u << kShift) - 1;
  begin = tables::kDecompositionText + (found[0] & kStart);
  end = tables::kDecompositionText + (found[1] & kStart);
  return true;
}

// Appends the full compatibility decomposition of `c` (`from` the input's
// character at `position`) to `out`, or only counts it when `out` is null.
std::size_t Decompose(char32_t c, char32_t from, std::uint32_t position, std::vector<Unit>* out) {
  if (c < 0xA0) {  // nothing below U+00A0 decomposes
    if (out != nullptr) out->push_back({c, from, position});
    return 1;
  }
  if (IsSyllable(c)) {
    const char32_t index = c - kSyllableFirst;
    const char32_t trailing = index % kTrailingCount;
    if (out != nullptr) {
      out->push_back({kLeadingFirst + index / (kVowelCount * kTrailingCount), from, position});
      out->push_back({kVowelFirst + (index % (kVowelCount * kTrailingCount)) / kTrailingCount, from, position});
      if (trailing != 0) out->push_back({kTrailingBase + trailing, from, position});
    }
    return trailing != 0 ? 3 : 2;
  }
  const std::uint16_t* begin = nullptr;
  const std::uint16_t* end = nullptr;
  if (!TableDecomposition(c, begin, end)) {
    if (out != nullptr) out->push_back({c, from, position});
    return 1;
  }
  std::size_t count = 0;
  for (const std::uint16_t* unit = begin; unit != end; ++unit, ++count) {
    char32_t decomposed = *unit;
    if (decomposed >= 0xD800 && decomposed <= 0xDBFF) {
      decomposed = 0x10000 + ((decomposed - 0xD800) << 10) + (unit[1] - 0xDC00);
      ++unit;
    }
    if (out != nullptr) out->push_back({decomposed, from, position});
  }
  return count;
}

// What `first` and `second` compose to, or 0.
char32_t Compose(char32_t first, char32_t second) {
  if (first >= kLeadingFirst && first < kLeadingFirst + kLeadingCount && second >= kVowelFirst &&
      second < kVowelFirst + kVowelCount) {
    return kSyllableFirst + ((first - kLeadingFirst) * kVowelCount + (second - kVowelFirst)) * kTrailingCount;
  }
  if (IsSyllable(first) && (first - kSyllableFirst) % kTrailingCount == 0 && second > kTrailingBase &&
      second < kTrailingBase + kTrailingCount) {
    return first + (second - kTrailingBase);
  }
  if (first > 0xFFFF || second > 0xFFFF) return 0;  // every composition pair lies in the BMP
  const std::uint32_t key = (static_cast<std::uint32_t>(first) << 16) | second;
  const auto found = std::lower_bound(std::begin(tables::kCompositionPairs), std::end(tables::kCompositionPairs), key);
  if (found == std::end(tables::kCompositionPairs) || *found != key) return 0;
  return tables::kComposites[found - std::begin(tables::kCompositionPairs)];
}

// The canonical order: each run of combining marks sorted by class, stably,
// in place (the buffer may hold a secret, so nothing is copied elsewhere).
void OrderCanonically(std::vector<Unit>& units) {
  for (std::size_t i = 1; i < units.size(); ++i) {
    const unsigned klass = CombiningClass(units[i].c);
    if (klass == 0) continue;
    for (std::size_t j = i; j > 0; --j) {
      const unsigned before = CombiningClass(units[j - 1].c);
      if (before <= klass) break;  // a starter (class 0) ends the run
      std::swap(units[j - 1], units[j]);
    }
  }
}

// The canonical composition, in place.
void ComposeCanonically(std::vector<Unit>& units) {
  if (units.empty()) return;
  std::size_t starter = 0;
  // A text that begins with a combining mark has no starter to compose with.
  unsigned last_class = CombiningClass(units[0].c) == 0 ? 0 : 256;
  std::size_t kept = 1;
  for (std::size_t i = 1; i < units.size(); ++i) {
    const Unit unit = units[i];
    const unsigned klass = CombiningClass(unit.c);
    const char32_t composite = last_class == 256 ? 0 : Compose(units[starter].c, unit.c);
    if (composite != 0 && (last_class < klass || last_class == 0)) {
      units[starter].c = composite;
      continue;
    }
    if (klass == 0) starter = kept;
    last_class = klass;
    units[kept++] = unit;
  }
  for (std::size_t i = kept; i < units.size(); ++i) units[i] = Unit{};
  units.resize(kept);
}

// Normalises the decomposed `units` to NFKC.
void Normalize(std::vector<Unit>& units) {
  OrderCanonically(units);
  ComposeCanonically(units);
}

void WipeUnits(std::vector<Unit>& units) {
  platform::WipeMemory(units.data(), units.capacity() * sizeof(Unit));
  units.clear();
}

void AppendUtf8(char32_t c, platform::SecretText& out) {
  char bytes[4];
  std::size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.Append(std::string_view(bytes, n));
  platform::WipeMemory(bytes, sizeof bytes);
}

std::string Name(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

// "character 3 of the password is U+2163, which becomes U+0049, ..."
std::string Refusal(const Unit& unit, const char* why) {
  std::string text = "character " + std::to_string(unit.position) + " of the password is " + Name(unit.from);
  if (unit.from != unit.c) text += ", which becomes " + Name(unit.c);
  return text + ", " + why;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The prohibited and unassigned code points and the bidirectional rules, on
// the normalised text.
bool CheckPrepared(const std::vector<Unit>& units, std::string& reason) {
  const Unit* right_to_left = nullptr;
  const Unit* left_to_right = nullptr;
  for (const Unit& unit : units) {
    const std::uint32_t flags = Flags(unit.c);
    if ((flags & tables::kProhibited) != 0) {
      reason = Refusal(unit, IsControl(unit.c) ? "a control character, which SASLprep prohibits"
                                               : "which SASLprep prohibits");
      return false;
    }
    if ((flags & tables::kUnassigned) != 0) {
      reason = Refusal(unit, "which Unicode 3.2 leaves unassigned, so SASLprep refuses it");
      return false;
    }
    if ((flags & tables::kRightToLeft) != 0 && right_to_left == nullptr) right_to_left = &unit;
    if ((flags & tables::kLeftToRight) != 0 && left_to_right == nullptr) left_to_right = &unit;
  }
  if (right_to_left == nullptr) return true;
  if (left_to_right != nullptr) {
    reason = Refusal(*right_to_left, "written right to left, and character ") +
             std::to_string(left_to_right->position) + " is " + Name(left_to_right->from) +
             ", written left to right, which SASLprep does not allow in one password";
    return false;
  }
  for (const Unit* end : {&units.front(), &units.back()}) {
    if ((Flags(end->c) & tables::kRightToLeft) == 0) {
      reason = Refusal(*end, "but a password with a right-to-left character (") + Name(right_to_left->from) +
               ", character " + std::to_string(right_to_left->position) + ") must begin and end with one";
      return false;
    }
  }
  return true;
}

}  // namespace

bool SaslPrep(std::string_view text, platform::SecretText& prepared, std::string& reason) {
  prepared.Clear();
  // Two rounds over the input: the first counts the decomposed characters,
  // so that the buffer never grows and no copy of the secret stays behind.
  std::size_t decomposed = 0;
  std::uint32_t position = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++position;
    char32_t c = 0;
    const std::size_t length = platform::DecodeUtf8(text, pos, c);
    if (length == 0) {
      reason = "character " + std::to_string(position) + " of the password is no UTF-8";
      return false;
    }
    pos += length;
    decomposed += Decompose(c, c, position, nullptr);
  }
  std::vector<Unit> units;
  units.reserve(decomposed);
  position = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++position;
    char32_t c = 0;
    pos += platform::DecodeUtf8(text, pos, c);
    const std::uint32_t flags = c < 0x80 ? 0 : Flags(c);
    if ((flags & tables::kMappedToNothing) != 0) continue;
    const char32_t mapped = (flags & tables::kNonAsciiSpace) != 0 ? U' ' : c;
    Decompose(mapped, c, position, &units);
  }
  Normalize(units);
  const bool done = CheckPrepared(units, reason);
  if (done) {
    for (const Unit& unit : units) AppendUtf8(unit.c, prepared);
  }
  WipeUnits(units);
  return done;
}

std::u32string NormalizeNfkc(std::u32string_view text) {
  std::vector<Unit> units;
  for (const char32_t c : text) Decompose(c, c, 0, &units);
  Normalize(units);
  std::u32string normalized;
  for (const Unit& unit : units) normalized += unit.c;
  return normalized;
}

}  // namespace korvex::smtp
