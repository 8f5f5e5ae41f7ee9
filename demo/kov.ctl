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
