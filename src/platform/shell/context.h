// The application context: everything the application is built from. Made once, before the
// application, usually on the context-creation thread (config::run_on_context_thread).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/built_in.h"
#include "config/embedded_file.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace lumarelle::app_shell {

// Scheme and origin of the pages served from the embedded page table.
inline constexpr const char* kPageScheme = "lumarelle";
inline constexpr const char* kPageOrigin = "lumarelle://localhost";
// Scheme of the bridge's calls ("lumarelle-ipc://localhost/<command>").
inline constexpr const char* kIpcScheme = "lumarelle-ipc";
// The refusal of an event subscription from a frame whose origin is not the main frame's, by
// the bridge script and by the shell alike.
inline constexpr const char* kFrameOriginRefusal =
    "events reach a frame only when it has the origin of the page's main frame";

struct Context {
  BuiltIn built_in;                     // configuration, package information, access rules
  std::span<const EmbeddedFile> pages;  // served under lumarelle://localhost/
  // The default window icon at its sizes (empty when the images could not be loaded).
  std::vector<std::shared_ptr<GdkPixbuf>> default_icon;
  std::string bridge_script;  // injected into every frame of every page at document start
};

// Builds the context: decodes the window icon images (a failure leaves the context without an
// icon) and takes the bridge script. May run on any thread.
Context make_context(BuiltIn built_in, std::span<const EmbeddedFile> pages,
                     std::span<const EmbeddedFile> icon_images);

// The bridge script: defines window.__TAURI__ with core.invoke(command, args) and
// event.listen(event, handler) / event.unlisten(event, id) / event.emit(event, payload).
const std::string& bridge_script();

}  // namespace lumarelle::app_shell
