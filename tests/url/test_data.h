// Loading the URL conformance data shared beside the repository.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumarelle::url::testing {

// "<repository>/../shared/testdata/url/<name>".
std::string data_path(const std::string& name);

// Reads a JSON file. Escaped lone surrogates ("\ud800") become U+FFFD first, as the
// conversion of such strings to scalar values does in a browser.
nlohmann::json load_json(const std::string& path);

// The object entries of a conformance file (strings in it are comments).
std::vector<nlohmann::json> load_cases(const std::string& name);

}  // namespace lumarelle::url::testing
