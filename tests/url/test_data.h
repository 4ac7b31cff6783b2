// Loading the URL conformance data kept in tests/url/data.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumarelle::url::testing {

// "<repository>/tests/url/data/<name>".
std::string data_path(const std::string& name);

// Reads a JSON file. Escaped lone surrogates ("\ud800") become U+FFFD first, as the
// conversion of such strings to scalar values does in a browser.
nlohmann::json load_json(const std::string& path);

// The object entries of a conformance file (strings in it are comments).
std::vector<nlohmann::json> load_cases(const std::string& name);

// Prints a result line and writes it to "<build>/figures/url_<name>.txt", which the test
// command prints after the suite.
void report_figure(const std::string& name, const std::string& line);

}  // namespace lumarelle::url::testing
