// The host application's entry: the UI layer's lifecycle with the app type.
#include "volume/mac/app/Host/App.h"
#include "volume/mac/app/Host/ui/app.h"

int main(int argc, char** argv) { return vantrel::ui::AppMain<vantrel::host::VantrelVolumeApp>(argc, argv); }
