// The application lifecycle of our UI layer. An application type has a
// static body() that returns its scene; AppMain starts the lifecycle with it.
// The platform would open the scene's window and run the event loop; this
// layer has no screen, so it renders the window once and writes what it
// shows to standard output: the layout (the default) or, with --describe,
// the view tree. --strings FILE renders through that string table instead of
// the application's default one, which ships no translations, so that a
// translation can be checked before it is shipped.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "volume/mac/app/Host/ui/render.h"
#include "volume/mac/app/Host/ui/strings.h"
#include "volume/mac/app/Host/ui/view.h"

namespace vantrel::ui {

template <class App>
int AppMain(int argc, char** argv) {
  bool describe = false;
  StringTable strings;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--describe") {
      describe = true;
    } else if (a == "--strings" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = StringTable::Parse(text.str());
      if (!parsed.ok()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], parsed.status().message().c_str());
        return 2;
      }
      strings = std::move(*parsed);
    } else {
      std::fprintf(stderr, "usage: %s [--describe] [--strings FILE]\n", argv[0]);
      return 2;
    }
  }
  const WindowGroup scene = App::body();
  std::string shown = describe ? Describe(scene, strings) : Dump(LayOut(scene, strings));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return 0;
}

}  // namespace vantrel::ui
