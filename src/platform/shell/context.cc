#include "platform/shell/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>

namespace lumarelle::app_shell {

namespace {

std::shared_ptr<GdkPixbuf> decode_png(const EmbeddedFile& image) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, image.data.data(), image.data.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (pixbuf == nullptr) return nullptr;
  return std::shared_ptr<GdkPixbuf>(pixbuf, [](GdkPixbuf* p) { g_object_unref(p); });
}

}  // namespace

Context make_context(BuiltIn built_in, std::span<const EmbeddedFile> pages,
                     std::span<const EmbeddedFile> icon_images) {
  Context context{std::move(built_in), pages, {}, bridge_script()};
  for (const EmbeddedFile& image : icon_images) {
    auto pixbuf = decode_png(image);
    if (!pixbuf) {
      // Without every image the window keeps the system's default icon.
      context.default_icon.clear();
      break;
    }
    context.default_icon.push_back(std::move(pixbuf));
  }
  return context;
}

const std::string& bridge_script() {
  // Calls go to the shell as POST requests to lumarelle-ipc://localhost/<command>; the shell
  // learns the calling window and the calling frame's origin from the web engine itself.
  //
  // The shell dispatches events into the main frame only. A frame below it that listens hands
  // its own dispatcher to the main frame's bridge, which passes every event on; that needs the
  // main frame's origin (a frame of another origin cannot reach it, so its listen is refused,
  // here and again by the shell).
  static const std::string kScript = [] {
    std::string script = R"JS((() => {
  const IPC = "lumarelle-ipc://localhost/";
  const handlers = new Map();
  const frames = new Map();  // window of a frame below -> its bridge's dispatcher
  let handedToTop = false;

  async function invoke(command, args) {
    const response = await fetch(IPC + encodeURIComponent(command), {
      method: "POST",
      body: JSON.stringify(args === undefined || args === null ? {} : args),
      cache: "no-store",
    });
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  }

  async function unlisten(event, eventId) {
    handlers.delete(eventId);
    await invoke("plugin:event|unlisten", { event, eventId });
  }

  function joinTop() {
    if (window === window.top || handedToTop) return;
    let top = null;
    try {
      top = window.top.__LUMARELLE_IPC__;
    } catch (e) {}
    if (!top) throw FRAME_ORIGIN_REFUSAL;
    top.adopt(window, window.__LUMARELLE_IPC__);
    handedToTop = true;
  }

  async function listen(event, handler) {
    joinTop();
    const id = await invoke("plugin:event|listen", { event });
    handlers.set(id, { event, handler });
    return () => unlisten(event, id);
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  Object.defineProperty(window, "__LUMARELLE_IPC__", {
    value: Object.freeze({
      dispatch(event, payloadText, ids) {
        const payload = JSON.parse(payloadText);
        for (const id of ids) {
          const entry = handlers.get(id);
          if (!entry || entry.event !== event) continue;
          try {
            entry.handler({ event, id, payload });
          } catch (e) {
            console.error(e);
          }
        }
        for (const [frame, ipc] of frames) {
          // A frame that was removed, or that shows another document now, is forgotten.
          let current = null;
          try {
            current = frame.closed ? null : frame.__LUMARELLE_IPC__;
          } catch (e) {}
          if (current !== ipc) {
            frames.delete(frame);
            continue;
          }
          try {
            ipc.dispatch(event, payloadText, ids);
          } catch (e) {
            console.error(e);
          }
        }
      },
      adopt(frame, ipc) {
        frames.set(frame, ipc);
      },
    }),
  });

  Object.defineProperty(window, "__TAURI__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, unlisten, emit }),
    }),
    enumerable: true,
  });
})();
)JS";
    // The refusal's text, as a JavaScript string literal (JSON string syntax).
    const std::string placeholder = "FRAME_ORIGIN_REFUSAL";
    script.replace(script.find(placeholder), placeholder.size(),
                   nlohmann::json(kFrameOriginRefusal).dump());
    return script;
  }();
  return kScript;
}

}  // namespace lumarelle::app_shell
