// The entry of a layer check: it links one library whole against the folders it may use, and
// is never run.
int main() {
    return 0;
}
