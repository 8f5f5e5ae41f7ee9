// The control-file reader shared by kovp and kov_addp.
