/* Test-only clock shim (placeholder). */
int kov_faketime_placeholder;
