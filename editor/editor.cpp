// The line editor (placeholder until the editor lands).
void run_editor() {}
