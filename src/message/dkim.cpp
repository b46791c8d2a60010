/*
 * Produces a DKIM-Signature field from a message that has first been written to a DkimRecorder.
 * Feed cuts the byte stream at the first empty line: what precedes it is collected as raw header
 * fields, what follows goes to RelaxedBodyHash. Both sides hold an unfinished line in their own
 * partial_, so the result does not depend on where the chunks were cut. Once the whole message has
 * passed and the body hash is finished, DkimSignatureLine canonicalises the chosen fields, signs
 * them together with its own line and appends the signature.
 */
#include <korvex/message/dkim.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace korvex::message {
namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Without a colon the whole field counts as the name, since find then gives npos. The view points
// into the caller's field.
std::string_view NameOf(std::string_view field) {
  std::string_view name = field.substr(0, field.find(':'));
  while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
  return name;
}

// The standard fields that every signature covers where the message has them.
constexpr std::string_view kStandardFields[] = {"from", "reply-to", "subject",      "date",
                                                "message-id", "to", "cc", "mime-version", "content-type"};

}  // namespace

std::string RelaxedHeader(std::string_view field) {
  const auto colon = field.find(':');
  std::string canonical = Lower(NameOf(field));
  canonical += ':';
  if (colon == std::string_view::npos) return canonical;
  bool space = false;
  bool any = false;
  for (const char c : field.substr(colon + 1)) {
    if (c == '\r' || c == '\n') continue;
    if (IsWsp(c)) {
      space = true;
      continue;
    }
    // A space is written only when another character follows it, so white space at the end
    // vanishes, and any drops it at the start. A value of two spaces, Hello, a line break, a tab
    // and World becomes "Hello World".
    if (space && any) canonical += ' ';
    space = false;
    any = true;
    canonical += c;
  }
  return canonical;
}

// Hashes the run from run_begin_ up to, but not including, end. The run points into the caller's
// block, so Update has to flush it before it returns.
void RelaxedBodyHash::Flush(const char* end) {
  if (run_begin_ != nullptr && end > run_begin_) hash_.Update(run_begin_, static_cast<std::size_t>(end - run_begin_));
  run_begin_ = nullptr;
}

void RelaxedBodyHash::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string canonical;
  canonical.reserve(line.size());
  bool space = false;
  for (const char c : line) {
    if (IsWsp(c)) {
      space = true;
      continue;
    }
    if (space) canonical += ' ';
    space = false;
    canonical += c;
  }
  // A line of nothing but white space also ends up here, because its space is never written. Empty
  // lines are only counted until a line with content follows; those at the end of the body
  // therefore never reach the hash.
  if (canonical.empty()) {
    ++pending_empty_lines_;
    return;
  }
  for (; pending_empty_lines_ > 0; --pending_empty_lines_) hash_.Update("\r\n", 2);
  canonical += "\r\n";
  hash_.Update(canonical);
}

void RelaxedBodyHash::Update(std::string_view bytes) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  // The line carried over from the previous call has to be completed and hashed before anything
  // else in this block.
  if (!partial_.empty()) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', bytes.size()));
    if (lf == nullptr) {
      partial_.append(at, bytes.size());
      return;
    }
    partial_.append(at, static_cast<std::size_t>(lf - at));
    Line(partial_);
    partial_.clear();
    at = lf + 1;
  }
  // Lines that are already canonical (no white space, CR LF, not empty, no
  // empty lines waiting before them) are hashed as one run of the block. A
  // block without white space (every block of base64) is looked at for it
  // once, not line by line.
  const std::size_t rest = static_cast<std::size_t>(end - at);
  const bool white_space = std::memchr(at, ' ', rest) != nullptr || std::memchr(at, '\t', rest) != nullptr;
  run_begin_ = nullptr;
  while (at < end) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (lf == nullptr) {
      Flush(at);
      partial_.assign(at, static_cast<std::size_t>(end - at));
      return;
    }
    const std::size_t length = static_cast<std::size_t>(lf - at);
    // The length of 2 stands for one character and the CR, which leaves out empty lines. A line
    // that ends in a bare LF fails the test too, and Line gives it its CR LF. Waiting empty lines
    // have to be hashed first, so they also rule out the run.
    const bool as_it_stands =
        length >= 2 && at[length - 1] == '\r' && pending_empty_lines_ == 0 &&
        (!white_space || (std::memchr(at, ' ', length) == nullptr && std::memchr(at, '\t', length) == nullptr));
    if (as_it_stands) {
      if (run_begin_ == nullptr) run_begin_ = at;
    } else {
      // The run collected so far precedes this line in the body and must enter the hash before it.
      Flush(at);
      Line(std::string_view(at, length));
    }
    at = lf + 1;
  }
  Flush(end);
}

platform::Sha256Digest RelaxedBodyHash::Finish() {
  // A last line without its line break still counts as a line.
  if (!partial_.empty()) Line(partial_);
  partial_.clear();
  return hash_.Finish();
}

std::int16_t DkimRecorder::SendLine(platform::Text text) {
  text += "\r\n";
  Feed(text);
  return 1;
}

std::int16_t DkimRecorder::SendRaw(const char* bytes, std::int16_t count) {
  // A negative count cast to size_t would become a huge length, so counts of 0 and below are
  // dropped.
  if (count > 0) Feed(std::string_view(bytes, static_cast<std::size_t>(count)));
  return 1;
}

// The loop stops as soon as HeaderLine sets in_body_, and what remains of the same chunk is
// already body. A chunk with one field, an empty line and "Hi" thus records the field and hashes
// "Hi".
void DkimRecorder::Feed(std::string_view bytes) {
  while (!in_body_ && !bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, lf + 1));
    bytes.remove_prefix(lf + 1);
    std::string line;
    line.swap(partial_);
    HeaderLine(line);
  }
  if (!bytes.empty()) body_.Update(bytes);
}

void DkimRecorder::HeaderLine(std::string_view line) {
  if (line == "\r\n" || line == "\n") {
    in_body_ = true;
    return;
  }
  // A continuation line joins the field above it with its line breaks intact; RelaxedHeader
  // unfolds it later. The line holds at least its LF, so front() is valid.
  if (!fields_.empty() && IsWsp(line.front())) {
    fields_.back() += line;
    return;
  }
  fields_.emplace_back(line);
}

std::vector<std::string> SignedFieldNames(const std::vector<std::string>& fields,
                                          const std::vector<std::string>& extra_field_names) {
  std::vector<std::string> wanted(std::begin(kStandardFields), std::end(kStandardFields));
  for (const std::string& name : extra_field_names) {
    const std::string lower = Lower(name);
    // Names are compared in lower case, so an extra field that repeats a standard one or an
    // earlier extra is not listed twice.
    if (std::find(wanted.begin(), wanted.end(), lower) == wanted.end()) wanted.push_back(lower);
  }
  std::vector<std::string> names;
  for (const std::string& name : wanted) {
    const auto count = std::count_if(fields.begin(), fields.end(),
                                     [&name](const std::string& field) { return Lower(NameOf(field)) == name; });
    // A name the message lacks is listed zero times, except from, which appears once more than it
    // occurs: one From field gives from:from.
    for (long i = 0; i < count; ++i) names.push_back(name);
    if (name == "from") names.push_back(name);
  }
  return names;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes of 128 and more from being sign-extended over the
    // other bits of the group.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

platform::Text DkimSignatureLine(const DkimParameters& parameters, const std::vector<std::string>& fields,
                                 const platform::Sha256Digest& body_hash, platform::SigningKey& key) {
  const std::vector<std::string> names = SignedFieldNames(fields, parameters.extra_field_names);
  std::string h;
  for (const std::string& name : names) h += (h.empty() ? "" : ":") + name;
  const char* algorithm = key.algorithm() == platform::SigningAlgorithm::kRsaSha256 ? "rsa-sha256" : "ed25519-sha256";
  // This text is both signed and sent, so nothing before b= may change after signing.
  std::string line = "DKIM-Signature: v=1; a=" + std::string(algorithm) + "; c=relaxed/relaxed; d=" +
                     parameters.domain + "; s=" + parameters.selector + ";\r\n\tt=" +
                     std::to_string(static_cast<long long>(parameters.timestamp)) + "; h=" + h + ";\r\n\tbh=" +
                     Base64(std::string_view(reinterpret_cast<const char*>(body_hash.data()), body_hash.size())) +
                     ";\r\n\tb=";

  // The fields named, each instance taken from the bottom up, then the
  // signature's own line with an empty b=.
  std::string signed_data;
  // Counts how many instances of a name have been taken. With two Cc fields, the first cc entry
  // signs the lower one and the second skips it and signs the upper one. The additional from entry
  // finds no field left and adds nothing to the signed data.
  std::map<std::string, std::size_t> used;
  for (const std::string& name : names) {
    std::size_t skip = used[name]++;
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
      if (Lower(NameOf(*field)) != name) continue;
      if (skip-- > 0) continue;
      signed_data += RelaxedHeader(*field);
      signed_data += "\r\n";
      break;
    }
  }
  // The signature's own line goes last and, unlike the fields before it, without a CR LF, as DKIM
  // requires.
  signed_data += RelaxedHeader(line);
  const std::optional<std::string> signature = key.Sign(signed_data);
  if (!signature) return {};
  const std::string b = Base64(*signature);
  // Folded in pieces that keep every line of the field short.
  constexpr std::size_t kPiece = 72;
  // Folding after signing does no harm, since a verifier leaves out the value of b= when it
  // rebuilds the signed data. A 64-byte Ed25519 signature gives 88 characters, in pieces of 72 and
  // 16.
  for (std::size_t at = 0; at < b.size(); at += kPiece) {
    if (at > 0) line += "\r\n\t";
    line += b.substr(at, kPiece);
  }
  return line;
}

}  // namespace korvex::message
