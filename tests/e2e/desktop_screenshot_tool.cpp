// vek-desktop-screenshot FILE.png: saves the screen of $DISPLAY, for looking at a testbed by hand, e.g.
//   scripts/testbed sh -c 'build/tests/fixtures/vek-fixture-app & sleep 1;
//   build/tests/e2e/vek-desktop-screenshot s.png'
#include <cstdio>

#include "e2e/desktop_screenshot.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vek-desktop-screenshot FILE.png\n");
        return 2;
    }
    return vek::e2e::saveDesktopScreenshot(argv[1]) ? 0 : 1;
}
