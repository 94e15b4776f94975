// The WebView2 COM interfaces the Windows host calls, declared from Microsoft's published WebView2 reference
// (interface IIDs and vtable order as documented). Only what the host uses is declared with its real
// signature; the other members of an interface keep their place in the vtable as named placeholders that we
// never call. The runtime is loaded at run time (webview2_loader.cpp), so no SDK files take part in the
// build.
#pragma once

#include <objidl.h>
#include <windows.h>

namespace lumen::platform::windows::wv2 {

// IIDs, from the reference.
inline constexpr GUID kIID_Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kIID_Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kIID_WebMessageReceivedEventArgs2 = {
    0x06fc7ab7, 0xc90c, 0x4297, {0x93, 0x89, 0x33, 0xca, 0x01, 0xcf, 0x6d, 0x5e}};
inline constexpr GUID kIID_File = {
    0xf2c19559, 0x6bc1, 0x4583, {0xa7, 0x57, 0x90, 0x02, 0x1b, 0xe9, 0xaf, 0xec}};
inline constexpr GUID kIID_CreateEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIID_CreateControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIID_WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIID_WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIID_NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIID_NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIID_AddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID kIID_ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID kIID_Controller3 = {
    0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}};
inline constexpr GUID kIID_RasterizationScaleChangedEventHandler = {
    0x9c98c8b1, 0xac53, 0x427e, {0xa3, 0x45, 0x30, 0x49, 0xb5, 0x52, 0x4b, 0xbe}};
inline constexpr GUID kIID_Settings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};

struct EventRegistrationToken {
  INT64 value;
};

struct Color {
  BYTE A, R, G, B;
};

enum WebResourceContext { kWebResourceContextAll = 0 };

// COREWEBVIEW2_PROCESS_FAILED_KIND: which process failed and how. The others (a subframe's renderer, the GPU
// and utility processes) are started again by the runtime itself.
enum ProcessFailedKind {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
};

// A placeholder keeps a member's vtable slot; it is never called. Whoever implements the interfaces (the test
// runtime) may define it first to give the placeholders a body.
#ifndef LUMEN_WV2_SLOT
#define LUMEN_WV2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0
#endif

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

struct ICoreWebView2Settings : IUnknown {
  LUMEN_WV2_SLOT(get_IsScriptEnabled);
  LUMEN_WV2_SLOT(put_IsScriptEnabled);
  LUMEN_WV2_SLOT(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  LUMEN_WV2_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  LUMEN_WV2_SLOT(get_IsBuiltInErrorPageEnabled);
  LUMEN_WV2_SLOT(put_IsBuiltInErrorPageEnabled);
};

// ICoreWebView2Settings2 and 3: the user agent, then the browser's own accelerator keys.
struct ICoreWebView2Settings3 : ICoreWebView2Settings {
  LUMEN_WV2_SLOT(get_UserAgent);
  LUMEN_WV2_SLOT(put_UserAgent);
  LUMEN_WV2_SLOT(get_AreBrowserAcceleratorKeysEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2HttpRequestHeaders;

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  LUMEN_WV2_SLOT(put_Uri);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  LUMEN_WV2_SLOT(put_Method);
  LUMEN_WV2_SLOT(get_Content);
  LUMEN_WV2_SLOT(put_Content);
  LUMEN_WV2_SLOT(get_Headers);
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  LUMEN_WV2_SLOT(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  LUMEN_WV2_SLOT(GetDeferral);
  LUMEN_WV2_SLOT(get_ResourceContext);
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  LUMEN_WV2_SLOT(get_WebMessageAsJson);
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2ObjectCollectionView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs2 : ICoreWebView2WebMessageReceivedEventArgs {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) = 0;
};

struct ICoreWebView2File : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  LUMEN_WV2_SLOT(get_IsUserInitiated);
  LUMEN_WV2_SLOT(get_IsRedirected);
  LUMEN_WV2_SLOT(get_RequestHeaders);
  LUMEN_WV2_SLOT(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  LUMEN_WV2_SLOT(get_NavigationId);
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  LUMEN_WV2_SLOT(get_Uri);
  LUMEN_WV2_SLOT(put_NewWindow);
  LUMEN_WV2_SLOT(get_NewWindow);
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  LUMEN_WV2_SLOT(get_Handled);
  LUMEN_WV2_SLOT(get_IsUserInitiated);
  LUMEN_WV2_SLOT(GetDeferral);
  LUMEN_WV2_SLOT(get_WindowFeatures);
};

// Completion and event handlers: implemented by the host (window.cpp), called by WebView2.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
struct ICoreWebView2RasterizationScaleChangedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender, IUnknown* args) = 0;
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  LUMEN_WV2_SLOT(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_NavigationStarting);
  LUMEN_WV2_SLOT(add_ContentLoading);
  LUMEN_WV2_SLOT(remove_ContentLoading);
  LUMEN_WV2_SLOT(add_SourceChanged);
  LUMEN_WV2_SLOT(remove_SourceChanged);
  LUMEN_WV2_SLOT(add_HistoryChanged);
  LUMEN_WV2_SLOT(remove_HistoryChanged);
  LUMEN_WV2_SLOT(add_NavigationCompleted);
  LUMEN_WV2_SLOT(remove_NavigationCompleted);
  LUMEN_WV2_SLOT(add_FrameNavigationStarting);
  LUMEN_WV2_SLOT(remove_FrameNavigationStarting);
  LUMEN_WV2_SLOT(add_FrameNavigationCompleted);
  LUMEN_WV2_SLOT(remove_FrameNavigationCompleted);
  LUMEN_WV2_SLOT(add_ScriptDialogOpening);
  LUMEN_WV2_SLOT(remove_ScriptDialogOpening);
  LUMEN_WV2_SLOT(add_PermissionRequested);
  LUMEN_WV2_SLOT(remove_PermissionRequested);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_ProcessFailed);
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  LUMEN_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  LUMEN_WV2_SLOT(ExecuteScript);
  LUMEN_WV2_SLOT(CapturePreview);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  LUMEN_WV2_SLOT(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_WebMessageReceived);
  LUMEN_WV2_SLOT(CallDevToolsProtocolMethod);
  LUMEN_WV2_SLOT(get_BrowserProcessId);
  LUMEN_WV2_SLOT(get_CanGoBack);
  LUMEN_WV2_SLOT(get_CanGoForward);
  LUMEN_WV2_SLOT(GoBack);
  LUMEN_WV2_SLOT(GoForward);
  LUMEN_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  LUMEN_WV2_SLOT(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_NewWindowRequested);
  LUMEN_WV2_SLOT(add_DocumentTitleChanged);
  LUMEN_WV2_SLOT(remove_DocumentTitleChanged);
  LUMEN_WV2_SLOT(get_DocumentTitle);
  LUMEN_WV2_SLOT(AddHostObjectToScript);
  LUMEN_WV2_SLOT(RemoveHostObjectFromScript);
  LUMEN_WV2_SLOT(OpenDevToolsWindow);
  LUMEN_WV2_SLOT(add_ContainsFullScreenElementChanged);
  LUMEN_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  LUMEN_WV2_SLOT(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_WebResourceRequested);
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  WebResourceContext context) = 0;
  LUMEN_WV2_SLOT(RemoveWebResourceRequestedFilter);
  LUMEN_WV2_SLOT(add_WindowCloseRequested);
  LUMEN_WV2_SLOT(remove_WindowCloseRequested);
};

struct ICoreWebView2Controller : IUnknown {
  LUMEN_WV2_SLOT(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  LUMEN_WV2_SLOT(get_Bounds);
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  LUMEN_WV2_SLOT(get_ZoomFactor);
  LUMEN_WV2_SLOT(put_ZoomFactor);
  LUMEN_WV2_SLOT(add_ZoomFactorChanged);
  LUMEN_WV2_SLOT(remove_ZoomFactorChanged);
  LUMEN_WV2_SLOT(SetBoundsAndZoomFactor);
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;  // 0: programmatic
  LUMEN_WV2_SLOT(add_MoveFocusRequested);
  LUMEN_WV2_SLOT(remove_MoveFocusRequested);
  LUMEN_WV2_SLOT(add_GotFocus);
  LUMEN_WV2_SLOT(remove_GotFocus);
  LUMEN_WV2_SLOT(add_LostFocus);
  LUMEN_WV2_SLOT(remove_LostFocus);
  LUMEN_WV2_SLOT(add_AcceleratorKeyPressed);
  LUMEN_WV2_SLOT(remove_AcceleratorKeyPressed);
  LUMEN_WV2_SLOT(get_ParentWindow);
  LUMEN_WV2_SLOT(put_ParentWindow);
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  LUMEN_WV2_SLOT(get_DefaultBackgroundColor);
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
  virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) = 0;
  LUMEN_WV2_SLOT(put_RasterizationScale);
  LUMEN_WV2_SLOT(get_ShouldDetectMonitorScaleChanges);
  LUMEN_WV2_SLOT(put_ShouldDetectMonitorScaleChanges);
  virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
      ICoreWebView2RasterizationScaleChangedEventHandler* handler, EventRegistrationToken* token) = 0;
  LUMEN_WV2_SLOT(remove_RasterizationScaleChanged);
  LUMEN_WV2_SLOT(get_BoundsMode);
  LUMEN_WV2_SLOT(put_BoundsMode);
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  LUMEN_WV2_SLOT(get_BrowserVersionString);
  LUMEN_WV2_SLOT(add_NewBrowserVersionAvailable);
  LUMEN_WV2_SLOT(remove_NewBrowserVersionAvailable);
};

// Only passed back to WebView2; its members are not called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

#undef LUMEN_WV2_SLOT

}  // namespace lumen::platform::windows::wv2
