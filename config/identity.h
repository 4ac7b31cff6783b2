// The program's identity and the configuration values it gives the application shell. Fixed at
// build time; nothing here is read from a file at run time.
#pragma once

#include <string_view>

namespace lumarelle::config {

inline constexpr std::string_view kProductName = "Lumarelle";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "io.brenlo.lumarelle";
inline constexpr std::string_view kPackageName = "lumarelle-desktop";
inline constexpr std::string_view kDescription =
    "Lumarelle desktop: native shell around the web app, with system audio + microphone capture";
inline constexpr std::string_view kAuthors = "";

// The local development origin: plain http on the loopback host name, port 5173. The built-in
// web-app rule grants it; `open_main` compares against this same text.
inline constexpr std::string_view kDevOrigin = "http://localhost:5173";

// Origin of the pages served from the embedded page table ("lumarelle://localhost/index.html").
inline constexpr std::string_view kEmbeddedScheme = "lumarelle";
inline constexpr std::string_view kEmbeddedOrigin = "lumarelle://localhost";

}  // namespace lumarelle::config

namespace lumarelle {

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The package information as the application shell reports it.
struct PackageInfo {
  std::string_view product_name;
  SemVer version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::string_view authors;
};

// Configuration values that differ from the shell's defaults or that the program relies on.
struct AppConfig {
  bool declares_windows = false;         // the setup hook opens every window itself
  bool global_bridge_object = true;      // the bridge script is injected into every page
  bool content_security_policy = false;  // pages are served without a policy
  std::string_view page_dir = "../ui";   // relative to the configuration's own directory
  // Bundle icons, relative to the repository root.
  static constexpr std::string_view kBundleIcons[5] = {"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"};
};

}  // namespace lumarelle
