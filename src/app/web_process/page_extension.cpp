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
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// JavaScriptCore exports a collection that finishes before it returns beside JSGarbageCollect,
// which only hints that one would be welcome, but keeps it out of its public headers. It is looked
// up when the module loads, so that a JavaScriptCore without it gets the hint instead of a web
// process that cannot load the module or stops at the first call.
using CollectFn = void (*)(JSContextRef);
CollectFn full_collection = nullptr;

JSValueRef collect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                   JSValueRef*) {
    if (full_collection != nullptr)
        full_collection(ctx);
    else
        JSGarbageCollect(ctx);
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
    full_collection =
        reinterpret_cast<CollectFn>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(window_object_cleared), nullptr);
}
