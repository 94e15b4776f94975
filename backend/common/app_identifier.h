// The program's one name towards the system: the single-instance guard, the credential-store entries, the
// data folder and the tray icon all go by it, so changing it moves every one of them together.
#pragma once

namespace lumen::common {

inline constexpr char kAppIdentifier[] = "com.kestrow.lumen";

}  // namespace lumen::common
