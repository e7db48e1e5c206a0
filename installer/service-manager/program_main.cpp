// Process entry of velmora-svc; the program itself lives in main_windows.
#include "main_windows.hpp"

int main() {
    velmora::runMain();
    return 0;
}
