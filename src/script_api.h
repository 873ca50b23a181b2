// The page-side script API the shell gives every top-level page, as
// window.__FERNWICK__:
//   invoke(command, args)           -> Promise of the command's JSON answer;
//                                      rejects with the error text
//   event.listen(name, handler)     -> Promise of an unlisten function; the
//                                      handler gets {event, payload}
//   event.unlisten(name, id), event.emit(name, payload),
//   event.emitTo(label, name, payload)
//   window.close()                  -> Promise; closes the page's own window
// Each web view's copy carries a random secret that native code checks, so a
// frame without the copy cannot post commands.
#pragma once

#include <string>
#include <string_view>

namespace fernwick_desktop::script_api {

// The script message handler name the shim posts to.
inline constexpr std::string_view kMessageHandler = "fernwick";
// The page function through which native code delivers events.
inline constexpr std::string_view kDeliverFunction = "__fernwickDeliver";
// The page function that answers whether an id is that of the document it
// runs in.
inline constexpr std::string_view kDocumentCheckFunction = "__fernwickIsDocument";

// The API script with a placeholder for the secret.
std::string_view script_api_source();

// The script for one web view: the source with its secret filled in.
// The secret must be made of letters and digits only.
std::string script_api_for_view(std::string_view secret);

}  // namespace fernwick_desktop::script_api
