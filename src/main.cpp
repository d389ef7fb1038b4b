#include <cstdio>

// Mode selection lands with the protocol core; until then the program only says it is not ready.
int main() {
    std::fputs("qor-vek-native: not built yet\n", stderr);
    return 1;
}
