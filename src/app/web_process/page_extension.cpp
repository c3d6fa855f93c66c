// The window's module inside WebKit's web process (kelvantrim-web/kelvantrim-page.so beside the
// executable, loaded by WebKit into every web process of the window). It gives the page one call,
// `__klvCollectGarbage()`: a full, synchronous collection of the page's script heap, after which
// the allocator gives its free pages back.
//
// The page needs it after it drops large objects such as closed terminals: the collector runs on
// allocation, so an idle page keeps the garbage of its closed terminals (tens of MiB each, their
// canvases and WebGL contexts with them) until it allocates again, which may be never, and the
// window's process offers no call to ask for a collection.
#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

// Exported by JavaScriptCore beside JSGarbageCollect, which only hints that a collection would be
// welcome; this one collects the whole heap before it returns.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace {

JSValueRef collect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                   JSValueRef*) {
    JSSynchronousGarbageCollectForDebugging(ctx);
    // What the collection freed outside the script heap (canvases, drawing buffers, the renderer's
    // own allocations) goes back to the system too, rather than waiting in the allocator's free
    // lists.
    malloc_trim(0);
    return JSValueMakeUndefined(ctx);
}

// Only the window's own page (klv://app/) gets the call.
bool own_page(WebKitWebPage* page) {
    const char* uri = webkit_web_page_get_uri(page);
    return uri != nullptr && g_str_has_prefix(uri, "klv://app/");
}

void window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame) || !own_page(page)) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef ctx = webkit_frame_get_javascript_global_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (ctx == nullptr) return;
    JSStringRef name = JSStringCreateWithUTF8CString("__klvCollectGarbage");
    JSObjectRef fn = JSObjectMakeFunctionWithCallback(ctx, name, collect);
    JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name, fn,
                        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                            kJSPropertyAttributeDontDelete,
                        nullptr);
    JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(window_object_cleared), nullptr);
}
