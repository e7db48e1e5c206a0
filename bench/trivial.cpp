// A trivial C++ program built like velmora-svc: the size floor of a static executable.
#include <string>

int main(int argc, char**) {
    std::string s(static_cast<std::size_t>(argc), 'x');
    return static_cast<int>(s.size()) - argc;
}
