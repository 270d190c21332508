/*
 * Opens a web view inside a native window through a chain of callbacks and serves its page from
 * memory. OpenWebView2 finds the loader and the runtime, then asks for an environment;
 * EnvironmentReady asks for a controller, and ControllerReady takes the view from it, subscribes
 * the handlers and navigates to the URL stored meanwhile. The returned WebView2View and the
 * startup callbacks share one Browser, so a URL or size given early is kept there until the view
 * exists, and a callback that comes after Close finds it marked closed. Requests for the page's
 * origin go to ServeRequest, messages from the page to PageHost::Receive.
 */
#include "platform/windows/webview2_view_win.h"

#include <shlwapi.h>

#include <atomic>
#include <utility>

#include "core/log.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/webview2_declarations_win.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

namespace wv = webview2;

constexpr const wchar_t kLoaderDll[] = L"WebView2Loader.dll";

// One owned reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }
  // Takes a reference the caller already owns.
  void Adopt(T* p) {
    Reset();
    p_ = p;
  }
  // Keeps a reference to an object the caller only borrows.
  void Keep(T* p) {
    // AddRef comes before Adopt's Reset, so keeping the object already held cannot free it: a
    // count of 1 goes to 2 and back to 1.
    if (p) p->AddRef();
    Adopt(p);
  }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For COM out parameters. The old reference is released first, as the callee overwrites the
  // pointer without looking at it; what it writes is then owned here.
  T** Out() {
    Reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A callback object for one of WebView2's handler interfaces, running `fn` as its Invoke.
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Answers to IUnknown and the one handler interface. COM wants the reference counted before
    // the pointer is handed out, and null in `out` on refusal.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::kIID)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    // Nothing may touch a member after this, which is why the count is returned from the local
    // `n`.
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  // Starts at 1 for the creator, which is why MakeHandler adopts instead of keeping. If WebView2
  // adds its own reference the count is 2, falls to 1 when the creator's ComRef ends, and reaches
  // 0 when WebView2 lets go.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// A handler object the caller owns one reference to.
template <typename Interface, typename... Args, typename Fn>
void MakeHandler(ComRef<Interface>& out, Fn fn) {
  out.Adopt(new Callback<Interface, Args...>(std::function<HRESULT(Args...)>(std::move(fn))));
}

// A string WebView2 gives away, as UTF-8; the string is freed.
std::string TakeString(LPWSTR s) {
  // Null gives an empty string, so a getter that succeeds without a string needs no check of its
  // own.
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  CoTaskMemFree(s);
  return out;
}

// HRESULT is signed and failures are negative; the cast keeps the 32 bits as they are, so E_FAIL
// goes in as 0x80004005.
std::string HResultText(HRESULT hr) { return WindowsError(static_cast<std::uint32_t>(hr)).text(); }

std::string MissingRuntimeText() {
  return "Corvane Hushway shows its window with the Microsoft Edge WebView2 Runtime, which is not "
         "installed on this computer. Install it from "
         "https://developer.microsoft.com/microsoft-edge/webview2/ and start Corvane Hushway again.";
}

// Everything of one web view; callbacks hold it too, so one that comes after the window has
// gone finds `closed` set instead of a freed object. Main thread only.
struct Browser : std::enable_shared_from_this<Browser> {
  HWND parent = nullptr;
  PageHost* page = nullptr;
  wv::Color background{};
  std::function<void(std::string)> failed;
  bool closed = false;
  std::string pendingURL;  // navigated to once the view is ready
  RECT bounds{};
  ComRef<wv::ICoreWebView2Environment> environment;
  ComRef<wv::ICoreWebView2Controller> controller;
  ComRef<wv::ICoreWebView2> view;
  ComRef<wv::ICoreWebView2ExecuteScriptCompletedHandler> ignoreResult;

  // Silent once closed, so the owner hears of no failure after it has dropped the view.
  void Fail(const std::string& what, HRESULT hr) {
    if (!closed && failed) failed(what + ": " + HResultText(hr));
  }

  // Second step of the start, run by WebView2 when the environment is made or has failed. Failures
  // go out through `failed`; the S_OK returned just says that the callback was handled.
  HRESULT EnvironmentReady(HRESULT hr, wv::ICoreWebView2Environment* env) {
    if (closed) return S_OK;
    if (FAILED(hr) || env == nullptr) {
      Fail("WebView2 did not start", FAILED(hr) ? hr : E_FAIL);
      return S_OK;
    }
    // `env` is borrowed for the length of this call, while ServeRequest needs it later to build
    // responses.
    environment.Keep(env);
    ComRef<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done;
    MakeHandler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                wv::ICoreWebView2Controller*>(
        done, [self = shared_from_this()](HRESULT h, wv::ICoreWebView2Controller* c) {
          return self->ControllerReady(h, c);
        });
    if (HRESULT r = env->CreateCoreWebView2Controller(parent, done.get()); FAILED(r)) {
      Fail("WebView2 could not make its view", r);
    }
    return S_OK;
  }

  HRESULT ControllerReady(HRESULT hr, wv::ICoreWebView2Controller* c) {
    if (closed) {
      // The window went away while the controller was being made. Close() had no controller to
      // shut down then, so it is done here.
      if (c) c->Close();
      return S_OK;
    }
    if (FAILED(hr) || c == nullptr) {
      Fail("WebView2 could not make its view", FAILED(hr) ? hr : E_FAIL);
      return S_OK;
    }
    controller.Keep(c);
    ComRef<wv::ICoreWebView2Controller2> c2;
    // An optional interface: a runtime without it keeps its default background, and the start goes
    // on.
    if (SUCCEEDED(c->QueryInterface(wv::ICoreWebView2Controller2::kIID,
                                    reinterpret_cast<void**>(c2.Out())))) {
      c2->put_DefaultBackgroundColor(background);
    }
    if (HRESULT r = c->get_CoreWebView2(view.Out()); FAILED(r) || !view) {
      Fail("WebView2 could not make its view", FAILED(r) ? r : E_FAIL);
      return S_OK;
    }
    ComRef<wv::ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.Out())) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
    }
    // Handlers must be in place before the first Navigate below, or the page's own first request
    // would find no one to serve it.
    if (HRESULT r = Subscribe(); FAILED(r)) {
      Fail("WebView2 refused the page's handlers", r);
      return S_OK;
    }
    // One handler that drops script results, made once and passed to each ExecuteScript call in
    // Evaluate.
    MakeHandler<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        ignoreResult, [](HRESULT, LPCWSTR) { return S_OK; });
    // Applies the latest size, including any Resize that came during the start, before the view is
    // shown.
    controller->put_Bounds(bounds);
    controller->put_IsVisible(TRUE);
    if (!pendingURL.empty()) view->Navigate(Widen(pendingURL).c_str());
    return S_OK;
  }

  HRESULT Subscribe() {
    // Overwritten by each add call. The tokens are not needed, as no handler is removed singly;
    // they go with the view.
    wv::EventRegistrationToken token{};
    ComRef<wv::ICoreWebView2NavigationStartingEventHandler> navigation;
    MakeHandler<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                wv::ICoreWebView2NavigationStartingEventArgs*>(
        navigation, [](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR uri = nullptr;
          // A URI that cannot be read is cancelled like one that MayNavigate refuses. TakeString
          // frees the string in either outcome of that check.
          if (FAILED(args->get_Uri(&uri)) || !PageHost::MayNavigate(TakeString(uri))) {
            args->put_Cancel(TRUE);
          }
          return S_OK;
        });
    HRESULT hr = view->add_NavigationStarting(navigation.get(), &token);
    if (FAILED(hr)) return hr;

    // The page opens no windows of its own; links to the web go through the shell.
    ComRef<wv::ICoreWebView2NewWindowRequestedEventHandler> newWindow;
    MakeHandler<wv::ICoreWebView2NewWindowRequestedEventHandler, wv::ICoreWebView2*,
                wv::ICoreWebView2NewWindowRequestedEventArgs*>(
        newWindow, [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
          args->put_Handled(TRUE);
          return S_OK;
        });
    hr = view->add_NewWindowRequested(newWindow.get(), &token);
    if (FAILED(hr)) return hr;

    ComRef<wv::ICoreWebView2WebResourceRequestedEventHandler> resource;
    MakeHandler<wv::ICoreWebView2WebResourceRequestedEventHandler, wv::ICoreWebView2*,
                wv::ICoreWebView2WebResourceRequestedEventArgs*>(
        resource, [self = weak_from_this()](wv::ICoreWebView2*,
                                             wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
          if (auto b = self.lock()) b->ServeRequest(args);
          return S_OK;
        });
    hr = view->add_WebResourceRequested(resource.get(), &token);
    if (FAILED(hr)) return hr;
    const std::wstring filter = Widen(std::string(kPageOrigin) + "/*");
    // WebView2 raises WebResourceRequested just for URIs that match a filter, so without this line
    // the handler above would stay idle.
    hr = view->AddWebResourceRequestedFilter(filter.c_str(), wv::kWebResourceContextAll);
    if (FAILED(hr)) return hr;

    ComRef<wv::ICoreWebView2WebMessageReceivedEventHandler> message;
    MakeHandler<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                wv::ICoreWebView2WebMessageReceivedEventArgs*>(
        message, [self = weak_from_this()](wv::ICoreWebView2*,
                                            wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
          auto b = self.lock();
          if (!b || b->closed) return S_OK;
          LPWSTR source = nullptr;
          LPWSTR text = nullptr;
          // The runtime module posts strings; anything else is not one of its calls.
          if (FAILED(args->get_Source(&source))) return S_OK;
          // Taken before the text is asked for, so that the early return for a message that is no
          // string does not leak it.
          const std::string from = TakeString(source);
          if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
          b->page->Receive(from, TakeString(text));
          return S_OK;
        });
    return view->add_WebMessageReceived(message.get(), &token);
  }

  // Answers one request with bytes from PageHost::Serve. Each early return leaves the request
  // without a response from here.
  void ServeRequest(wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (closed || !environment) return;
    ComRef<wv::ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.Out())) || !request || FAILED(request->get_Uri(&uri))) {
      return;
    }
    const auto resource = PageHost::Serve(TakeString(uri));
    if (!resource) return;
    // SHCreateMemStream copies the bytes, so the stream does not depend on `resource` living on.
    // It returns null on failure, hence the check before Release.
    IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(resource->bytes.data()),
                                      static_cast<UINT>(resource->bytes.size()));
    const std::wstring headers =
        resource->status == 200 ? L"Content-Type: " + Widen(resource->mime) : std::wstring();
    ComRef<wv::ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment->CreateWebResourceResponse(
        body, resource->status, resource->status == 200 ? L"OK" : L"Not Found", headers.c_str(),
        response.Out());
    if (body) body->Release();
    if (SUCCEEDED(hr) && response) args->put_Response(response.get());
  }

  void Close() {
    // Set first, so a callback that runs during or after the shutdown sees it. The controller is
    // closed while its reference is still held, and a second call finds it null and does nothing
    // more.
    closed = true;
    if (controller) controller->Close();
    view.Reset();
    controller.Reset();
    environment.Reset();
    ignoreResult.Reset();
  }
};

class WebView2View final : public WebView {
 public:
  explicit WebView2View(std::shared_ptr<Browser> b) : b_(std::move(b)) {}
  // The Browser may outlive this object when a startup callback is still pending, so it is closed
  // explicitly rather than left to its destructor.
  ~WebView2View() override { b_->Close(); }

  void Navigate(const std::string& url) override {
    // Before the view is ready the last URL wins: after Navigate(a) and Navigate(b),
    // ControllerReady goes to b alone.
    b_->pendingURL = url;
    if (b_->view) b_->view->Navigate(Widen(url).c_str());
  }
  void Evaluate(const std::string& script) override {
    // Before the view is ready there is no page to run it in.
    if (b_->view) b_->view->ExecuteScript(Widen(script).c_str(), b_->ignoreResult.get());
  }
  void Resize(int width, int height) override {
    // Kept even without a controller, for ControllerReady to apply. Resize(800, 600) stores {0, 0,
    // 800, 600}, relative to the parent's client area.
    b_->bounds = RECT{0, 0, width, height};
    if (b_->controller) b_->controller->put_Bounds(b_->bounds);
  }

 private:
  std::shared_ptr<Browser> b_;
};

}  // namespace

core::Result<std::unique_ptr<WebView>> OpenWebView2(HWND parent, const app::WindowSettings& window,
                                                    const std::filesystem::path& userData,
                                                    PageHost& page,
                                                    std::function<void(std::string)> failed) {
  auto loader = LoadAppOrSystemLibrary(kLoaderDll);
  if (!loader) {
    return core::Fail("WebView2Loader.dll is missing from the program's folder, so Corvane Hushway "
                      "cannot show its window. Reinstall Corvane Hushway.");
  }
  auto version = Export<wv::GetAvailableBrowserVersionStringFunc>(
      *loader, "WebView2Loader.dll", "GetAvailableCoreWebView2BrowserVersionString");
  auto create = Export<wv::CreateEnvironmentWithOptionsFunc>(
      *loader, "WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
  if (!version) return core::Fail(version.error());
  if (!create) return core::Fail(create.error());

  LPWSTR installed = nullptr;
  const HRESULT found = (*version)(nullptr, &installed);
  // With no folder given, the loader looks for an installed runtime; an error or no version string
  // both count as missing.
  if (FAILED(found) || installed == nullptr) return core::Fail(MissingRuntimeText());
  core::logf("shell: WebView2 runtime {}", TakeString(installed));

  auto b = std::make_shared<Browser>();
  b->parent = parent;
  b->page = &page;
  b->failed = std::move(failed);
  // The fourth component moves to the front: {10, 20, 30, 255} becomes {255, 10, 20, 30}.
  b->background = {window.background[3], window.background[0], window.background[1],
                   window.background[2]};
  RECT client{};
  GetClientRect(parent, &client);
  b->bounds = client;

  ComRef<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done;
  MakeHandler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
              wv::ICoreWebView2Environment*>(
      done, [b](HRESULT hr, wv::ICoreWebView2Environment* env) {
        return b->EnvironmentReady(hr, env);
      });
  const HRESULT hr = (*create)(nullptr, userData.wstring().c_str(), nullptr, done.get());
  // Covers a start refused at once; a later failure arrives in EnvironmentReady and goes through
  // `failed`.
  if (FAILED(hr)) return core::Fail("WebView2 did not start: " + HResultText(hr));
  return std::unique_ptr<WebView>(std::make_unique<WebView2View>(std::move(b)));
}

}  // namespace hushway::platform::windows
