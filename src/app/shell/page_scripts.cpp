// The scripts the shell puts into every page before the page's own scripts.
#include "app/shell/page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "base/app_info.hpp"

namespace klv::shell {

std::string_view popup_guard_script() {
    return R"JS((function () {
  var refuse = function () { return null; };
  try {
    Object.defineProperty(window, "open", { value: refuse, writable: false, configurable: false });
  } catch (e) {
    window.open = refuse;
  }
})();
)JS";
}

// window.__klv: the page's side of the bridge. Calls go out as one JSON text through the script
// message handler "klv" and come back as a JSON text {"ok": value} or {"error": DomainError}.
// Channels pull batches from klv://app/__channel/<id>/<seq>; asking for batch n acknowledges
// every batch before it, 204 marks the end.
std::string bridge_script() {
    static const std::string kScript = R"JS((function () {
  if (window.__klv) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.klv;
  var listeners = new Map();
  function send(text) {
    if (!handler) return Promise.reject({ code: "internal", message: "the bridge is not available" });
    // The shell answers with the text of a rejection ({"ok": value} or {"error": ...}), so that no
    // script value of its own has to cross into the page.
    var read = function (answer) {
      var reply = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
      return reply.ok;
    };
    return handler.postMessage(text).then(read, function (failure) {
      var answer = typeof failure === "string" ? failure : failure && failure.message;
      var reply;
      try { reply = JSON.parse(answer); } catch (e) {
        throw { code: "internal", message: "the bridge failed: " + String(answer) };
      }
      if (reply === null || typeof reply !== "object") {
        throw { code: "internal", message: "the bridge failed: " + String(answer) };
      }
      return read(answer);
    });
  }
  function invoke(name, args) {
    return send(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }));
  }
  // The shell's file dialogs, outside the command table: the chosen path, or null.
  function dialog(kind) {
    return function (options) {
      var o = options || {};
      var filters = Array.isArray(o.filters) ? o.filters.map(function (f) {
        return { name: String(f.name), patterns: Array.from(f.patterns || [], String) };
      }) : [];
      return send(JSON.stringify({ dialog: kind, title: String(o.title || ""),
                                   suggestedName: String(o.suggestedName || ""), filters: filters }));
    };
  }
  function listen(name, fn) {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(fn);
    return function () { set.delete(fn); };
  }
  function deliver(message) {
    var set = listeners.get(message.name);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn(message.payload, message.name); } catch (e) { console.error(e); }
    });
  }
  function channel(id, onData, onEnd) {
    var base = "klv://app/__channel/" + encodeURIComponent(id) + "/";
    var stopped = false;
    var finish = function (error) { if (onEnd) onEnd(error); };
    (async function () {
      for (var seq = 0; !stopped; ++seq) {
        var response;
        try {
          response = await fetch(base + seq, { cache: "no-store" });
        } catch (e) { finish(e); return; }
        if (response.status === 204) { finish(); return; }
        if (!response.ok) { finish(new Error("channel " + id + ": HTTP " + response.status)); return; }
        var bytes = new Uint8Array(await response.arrayBuffer());
        try { onData(bytes); } catch (e) { console.error(e); }
      }
    })();
    return {
      close: function () {
        stopped = true;
        return fetch(base + "close", { cache: "no-store" }).then(function () {});
      }
    };
  }
  var app = Object.freeze(JSON.parse(@APP@));
  var api = Object.freeze({ app: app, invoke: invoke, listen: listen, channel: channel,
                            openFile: dialog("open"), saveFile: dialog("save"), __deliver: deliver });
  Object.defineProperty(window, "__klv", { value: api, writable: false, configurable: false });
})();
)JS";
    nlohmann::json app{{"name", "Kelvantrim"}, {"version", std::string(app_info::kVersion)}};
    std::string script = kScript;
    script.replace(script.find("@APP@"), 5, nlohmann::json(app.dump()).dump());
    return script;
}

}  // namespace klv::shell
