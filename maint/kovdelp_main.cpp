// kovdelp: deletes old bulletins and packs the data file.
int main() { return 0; }
