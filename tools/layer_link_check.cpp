// The entry of the programs that link one layer whole against the layers below it (see the top
// CMakeLists.txt). They are built, never run: their link is the check.
int main() { return 0; }
