; kov.ctl - settings of the KOV bulletin door.
; A line starting with ';' in the first column is a remark.
;
; The sysop may kill any bulletin; kov_addp signs imported ones with this name.
sysop Demo Sysop
;
; Colours as PC text attributes (foreground + 8 for bright + 16 x background):
;      frame  title  date/author  text  prompts
colour    11     14           10     7       13
;
; Where the host writes its last-caller record (lastuser.bbs, lastus01.bbs...).
; A relative directory is taken from the door's working directory.
lastuser_path .
;
; The callers' character set: cp437 sends the stored bytes as they are, utf8
; sends box lines and accents as UTF-8, auto asks each caller's terminal.
; The local screen (demo/run, -K) follows its own locale whatever this says.
charset auto
;
; Minutes without a key before a caller's call ends (0: never); the caller is
; warned a minute before.  The local console is never timed out.
inactivity 10
;
; The sysop's log: one line for each posting, kill, import, deletion, pack and
; repair.  A relative path is taken from the door's directory.  Remove the ';'
; to keep one.
;log kov.log
;
; Keep each caller's place, so the main menu tells what is new since the last
; call and offers [N]ew bulletins.  The places go to KOV.lrd beside the
; database, or to the file named after the keyword.  Remove the ';' to keep them.
;lastread
;
; The main menu's [T]itles (a numbered list of every bulletin, newest first) and
; [F]ind (the bulletins holding a word or phrase).  Put a ';' before it to hide them.
titles
