// Differential test against Node's WHATWG URL class: seeded mutations of the conformance
// inputs go through both parsers, which must agree on success, href and origin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/url/percent_encoding.h"
#include "platform/url/url.h"
#include "url/test_data.h"

namespace lumarelle::url {
namespace {

// One parser input. Without a base the input is parsed on its own, and run_node writes the base as
// JSON null.
struct Address {
  std::string input;
  std::optional<std::string> base;
};

// Either parser's result. On failure href and origin stay empty on both sides, so any two failures
// compare equal whatever their error text.
struct Answer {
  bool failure = false;
  std::string href, origin;
  std::string error;  // ours only; not compared
  bool operator==(const Answer& other) const {
    return failure == other.failure && href == other.href && origin == other.origin;
  }
};

// The part of an href before its query and fragment.
std::string_view before_query(std::string_view href) {
  return href.substr(0, std::min(href.find_first_of("?#"), href.size()));
}

// Replaces non-overlapping matches left to right, so replace_all("a%5Eb", "%5E", "^") gives "a^b".
// Expects a non-empty `from`, because an empty one would match at every position without
// advancing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(from)) {
      out += to;
      at += from.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Node 20's URL class follows an older edition of the URL Standard than the conformance data.
// Each kind of disagreement below is one of those changes (or a fault of Node's parser); the
// conformance data holds cases showing our answer. Anything else is reported as a failure.
struct KnownDifference {
  const char* reason;
  // Returns true when the mismatch between our answer and Node's is explained by this kind.
  bool (*applies)(const Address& address, const Answer& ours, const Answer& node);
};
// The test takes the first entry whose predicate holds, so each mismatch is counted under one kind
// only and the order of entries matters.
const KnownDifference kKnownDifferences[] = {
    {"\"^\" in a path is percent-encoded now (\"wss://host/ ...^...\" in urltestdata); Node "
     "keeps it",
     [](const Address& a, const Answer& ours, const Answer& node) {
       if (a.input.find('^') == std::string::npos || ours.failure || node.failure) return false;
       const auto path = before_query(ours.href), node_path = before_query(node.href);
       return replace_all(path, "%5E", "^") == replace_all(node_path, "%5E", "^") &&
              ours.href.substr(path.size()) == node.href.substr(node_path.size()) &&
              ours.origin == node.origin;
     }},
    {"Node leaves \"..\" segments unresolved in a path holding \"^\" (\"http://example.com/foo/../"
     "../..\" in urltestdata resolves them)",
     [](const Address& a, const Answer& ours, const Answer& node) {
       // Only Node's path is checked for a remaining "/../"; our href is not examined beyond
       // requiring success and an equal origin.
       return a.input.find('^') != std::string::npos && !ours.failure && !node.failure &&
              before_query(node.href).find("/../") != std::string::npos &&
              ours.origin == node.origin;
     }},
    {"a space ending an opaque path before \"?\" or \"#\" is encoded now (\"non-special:opaque  "
     "?hi\" in urltestdata); Node keeps it",
     [](const Address&, const Answer& ours, const Answer& node) {
       if (ours.failure || node.failure || ours.origin != node.origin) return false;
       const size_t end = ours.href.find_first_of("?#");
       // The `end < 3` guard keeps `end - 3` from wrapping around before the three characters
       // ahead of "?" or "#" are compared with "%20".
       if (end == std::string::npos || end < 3 || ours.href.compare(end - 3, 3, "%20") != 0) {
         return false;
       }
       // Rebuilds our href with a space in place of that "%20". For example, "a:b%20?c" becomes
       // "a:b ?c", which must equal Node's href.
       return ours.href.substr(0, end - 3) + " " + ours.href.substr(end) == node.href;
     }},
    {"an all-ASCII domain is only lowercased, \"xn--\" labels are not decoded (\"xn--a\" in "
     "toascii.json); Node rejects invalid Punycode",
     [](const Address& a, const Answer& ours, const Answer& node) {
       std::string input = a.input;
       for (char& c : input)
         c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       return !ours.failure && node.failure && input.find("xn--") != std::string::npos &&
              ours.href.find("xn--") != std::string::npos;
     }},
    {"a path ending in \"..\" keeps an empty last segment in non-special URLs too "
     "(\"mailto:/../\" in urltestdata is \"mailto:/\"); Node drops it",
     [](const Address& a, const Answer& ours, const Answer& node) {
       // For example, ours "x:/a/" against Node's "x:/a"; the trailing "/" is the only difference
       // allowed.
       return !ours.failure && !node.failure && a.input.ends_with("/..") &&
              ours.href == node.href + "/" && ours.origin == node.origin;
     }},
    {"Node resolves relative references against a base with an opaque path (\"test:test?test\"); "
     "only a fragment may be (\"#\" against \"test:test?test\" in urltestdata)",
     [](const Address& a, const Answer& ours, const Answer& node) {
       // Matches on our exact error text, which failure_test pins. The base is parsed again, and a
       // base that fails to parse leaves the mismatch unexplained.
       if (ours.error != "relative URL without a base" || node.failure || !a.base) return false;
       const auto base = parse(*a.base);
       return base && base->has_opaque_path();
     }},
};

// Characters the mutations insert: URL delimiters, escapes, digits for ports and IPv4 forms,
// whitespace, and non-ASCII letters and dots that IDNA maps.
const std::u32string kAlphabet =
    U"/\\:@?#.[]%%2e0x19fF aZ\t\u00DF\u00E9\u00AD\u3002\uFF0E\u0130\u200D\u2020|^`{}<>\"'=&+-_~";

// Builds `count` addresses from the urltestdata inputs. The fixed seed makes every run produce the
// same list. Each address takes a random seed entry, applies one to three single-character edits,
// and may swap or drop its base.
std::vector<Address> generate(size_t count) {
  std::vector<Address> seeds;
  std::vector<std::string> bases;
  for (const auto& c : testing::load_cases("urltestdata.json")) {
    Address a{c["input"], std::nullopt};
    if (!c["base"].is_null()) {
      a.base = c["base"].get<std::string>();
      bases.push_back(*a.base);
    }
    seeds.push_back(std::move(a));
  }
  std::mt19937_64 random(20261213);
  // Yields a value from 0 to n-1.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<Address> out;
  while (out.size() < count) {
    Address a = seeds[pick(seeds.size())];
    // Editing decoded code points rather than bytes keeps an edit from splitting a multi-byte
    // UTF-8 sequence.
    std::u32string text = decode_utf8(a.input);
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits; ++e) {
      const char32_t ch = kAlphabet[pick(kAlphabet.size())];
      // `at` can equal the length, so an insertion may append. Erasing or replacing at that
      // position does nothing.
      const size_t at = pick(text.size() + 1);
      switch (pick(3)) {
        case 0:
          text.insert(text.begin() + at, ch);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = ch;
          break;
      }
    }
    a.input = to_utf8(text);
    // One case in five takes a random base from the data and one in five drops the base; the other
    // three keep the seed's base.
    switch (pick(5)) {
      case 0:
        a.base = bases[pick(bases.size())];
        break;
      case 1:
        a.base.reset();
        break;
      default:
        break;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string show(const Answer& a) {
  return a.failure ? std::string("failure") : "href " + a.href + " origin " + a.origin;
}

std::vector<Answer> run_node(const std::vector<Address>& addresses) {
  const std::string dir = ::testing::TempDir();
  // The process id in the name keeps concurrent test processes from sharing files.
  const std::string stem = dir + "/url_differential_" + std::to_string(getpid());
  const std::string in_path = stem + "_in.jsonl";
  const std::string out_path = stem + "_out.jsonl";
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& a : addresses) {
      // The base key is always present, as null when there is no base.
      nlohmann::json line = {{"input", a.input}, {"base", nullptr}};
      if (a.base) line["base"] = *a.base;
      in << line.dump() << '\n';
    }
  }
  const std::string command = "node '" LUMARELLE_SOURCE_DIR "/tests/url/node_url.mjs' < '" +
                              in_path + "' > '" + out_path + "'";
  // A nonzero exit returns no answers, which the test's size check then reports.
  if (std::system(command.c_str()) != 0) return {};
  std::vector<Answer> answers;
  {
    std::ifstream out(out_path, std::ios::binary);
    for (std::string line; std::getline(out, line);) {
      const auto j = nlohmann::json::parse(line);
      Answer a;
      // A missing "failure" key means success; on failure href and origin stay empty, matching how
      // our answer is built.
      a.failure = j.value("failure", false);
      if (!a.failure) a.href = j["href"], a.origin = j["origin"];
      answers.push_back(std::move(a));
    }
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return answers;
}

TEST(UrlDifferential, AgreesWithNodeOnMutatedConformanceInputs) {
  const auto addresses = generate(20000);
  const auto expected = run_node(addresses);
  // Answers pair with addresses by position, so Node must give exactly one per address.
  ASSERT_EQ(expected.size(), addresses.size()) << "node did not answer every address";
  size_t agreed = 0;
  std::vector<size_t> known(std::size(kKnownDifferences));
  std::vector<std::string> examples(std::size(kKnownDifferences));
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    const auto url = a.base ? parse(a.input, *a.base) : parse(a.input);
    Answer ours;
    ours.failure = !url;
    if (url) ours.href = url->href(), ours.origin = url->origin();
    // Our error text is kept only so the known-difference predicates can match on it.
    if (!url) ours.error = url.error();
    if (ours == expected[i]) {
      ++agreed;
      continue;
    }
    size_t kind = 0;
    while (kind < known.size() && !kKnownDifferences[kind].applies(a, ours, expected[i]))
      ++kind;
    if (kind < known.size()) {
      // Only the first three examples of each kind are kept for the printout; the count keeps
      // growing.
      if (++known[kind] <= 3) {
        examples[kind] += "    " + nlohmann::json(a.input).dump() + " base " +
                          nlohmann::json(a.base.value_or("")).dump() + ": ours " + show(ours) +
                          ", node " + show(expected[i]) + "\n";
      }
      continue;
    }
    // An unexplained mismatch fails the test, but the loop goes on so every mismatch is reported.
    ADD_FAILURE() << "input " << nlohmann::json(a.input).dump() << " base "
                  << nlohmann::json(a.base.value_or("")).dump() << ": ours " << show(ours)
                  << ", node " << show(expected[i]);
  }
  // Every kind is printed, including those with a count of zero.
  for (size_t kind = 0; kind < known.size(); ++kind) {
    std::printf("differential: %zu differ because %s, e.g.\n%s", known[kind],
                kKnownDifferences[kind].reason, examples[kind].c_str());
  }
  testing::report_figure("differential", "URL differential: " + std::to_string(addresses.size()) +
                                             " addresses compared with Node, " +
                                             std::to_string(agreed) + " agreed, the rest in " +
                                             std::to_string(known.size()) + " known kinds");
}

}  // namespace
}  // namespace lumarelle::url
