// kovhost: a loopback host for trying the door (placeholder).
int main() { return 0; }
