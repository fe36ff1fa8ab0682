// A probe of the layers: includes one header through one library's include path. The layer
// tests compile it and expect a header of a higher or sideways layer not to be found.
#include PROBE_HEADER

int main() {
    return 0;
}
