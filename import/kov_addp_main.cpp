// kov_addp: imports bulletins from a text file.
int main() { return 0; }
