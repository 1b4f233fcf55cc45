// Whether the system says the connection costs by the byte (a phone's data,
// a metered Wi-Fi): asked of Qt's network information, where a backend
// answers (NetworkManager); false where none does. Main thread only.
#pragma once

namespace korvex::host {

bool connectionIsMetered();

}  // namespace korvex::host
