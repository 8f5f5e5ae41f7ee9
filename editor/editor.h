// The line editor: title, text entry, editing commands, save or drop.
#pragma once

// The whole editor, from the title to saving or dropping the text.
void run_editor();
