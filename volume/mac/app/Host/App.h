// VantrelVolume, the host application: it carries the file-system extension
// and shows one window that tells the user how to switch the extension on
// and how to mount a drive. It keeps no state, makes no call into the
// extension and does not look whether the extension is switched on: the
// window is the same either way.
#pragma once

#include "volume/mac/app/Host/ui/view.h"

namespace vantrel::host {

// The window's texts, as string keys of the default table; each is also the
// text shown when the table has no translation for it.
inline constexpr const char* kTitleKey = "Vantrel Volume";
inline constexpr const char* kEnableKey =
    "Switch the file system on once: System Settings > General > Login Items & Extensions > "
    "File System Extensions > Vantrel Volume.";
inline constexpr const char* kMountKey =
    "Then mount a drive from Terminal: vantrel volume mount ~/vant_volume";
inline constexpr const char* kClosableKey = "This window can be closed.";

// The window's geometry in points.
inline constexpr double kSpacing = 12;
inline constexpr double kInset = 24;
inline constexpr double kWidth = 560;

struct VantrelVolumeApp {
  // The window's content: the four texts, stacked, inset, of a fixed width
  // and as tall as they need.
  static ui::View Content();
  // The only scene: one window group titled "Vantrel Volume".
  static ui::WindowGroup body();
};

}  // namespace vantrel::host
