// The executable `tarnel`: an optional `tarnel:` link as its only argument (`--automation` lets WebKitWebDriver
// drive the window in tests).
#include "lib/startup.hpp"
#include "web_assets/web_assets.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv, web_assets::table()); }
