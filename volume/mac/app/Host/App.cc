#include "volume/mac/app/Host/App.h"

namespace vantrel::host {

ui::View VantrelVolumeApp::Content() {
  using ui::Text;
  return ui::VStack(ui::HorizontalAlignment::kLeading, kSpacing,
                    {
                        Text({kTitleKey}).font(ui::Font::kTitle2),
                        Text({kEnableKey}),
                        Text({kMountKey}),
                        Text({kClosableKey}).foregroundStyle(ui::ShapeStyle::kSecondary),
                    })
      .padding(kInset)
      // Only the width is fixed: the height follows the texts, so a longer
      // translation makes a taller window instead of a cut text.
      .frame(kWidth);
}

ui::WindowGroup VantrelVolumeApp::body() { return {{kTitleKey}, Content()}; }

}  // namespace vantrel::host
