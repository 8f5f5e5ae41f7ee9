// kovp: the bulletin door's entry point.
int main() { return 0; }
