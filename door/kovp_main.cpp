// kovp: the bulletin door's entry point.  Start-up runs in a fixed order (options, kov.ctl,
// the host's last-caller record or the dropfile named by -F, the exit handler, the caller's
// port, the local console, the caller's charset, the banner), then the
// express listing or the main menu.  A call that ends early (carrier lost, time over,
// inactivity) is noted by the key read that found it; the menus and the editor unwind to
// here, and the door ends below in one place, through exit() so that the exit handlers
// (port, console, an open index) run on every way out.
#include <cstdlib>

#include "base/exit_codes.h"
#include "call/door_log.h"
#include "call/store_fault.h"
#include "door/command_line.h"
#include "door/dropfile.h"
#include "door/startup.h"
#include "reader/main_menu.h"
#include "reader/new_bulletins.h"
#include "reader/reader.h"
#include "settings/last_read_setting.h"
#include "settings/settings.h"
#include "terminal/charset_probe.h"
#include "terminal/comm.h"
#include "terminal/inactivity.h"
#include "terminal/terminal.h"

namespace {

void run_express_listing() {
    door_printf("\r\n%s\r\n\r\n", door_settings.banner);
    door_settings.banner_shown = 1;
    if (last_read_setting.express_new == 1) {
        read_new_bulletins();
    } else {
        read_bulletins(door_settings.reverse_order);
    }
}

void read_caller_details() {
    if (door_settings.dropfile_name[0] != '\0') {
        read_dropfile();
    } else {
        read_lastuser_record();
    }
}

void run_main_menu() {
    while (run_menu_choice(show_main_menu()) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    reset_door_settings();
    install_hangup_signals();
    parse_command_line(argc, argv);
    read_control_file();
    door_log = sysop_log_of_board(door_settings.index_file_name);
    finish_last_read_setting();
    if (door_settings.local_mode != 1) read_caller_details();
    complete_display_name();
    atexit(close_comm_port);
    comm_telnet_offer = door_settings.host_negotiated == 1 ? 0 : 1;
    if (door_settings.local_mode != 1 && open_comm_port() != 0) exit(kExitOk);
    open_local_console();
    door_watch_store_faults();
    choose_line_charset();
    note_caller_key();  // the first quiet spell starts when the caller is greeted
    choose_banner();
    if (door_settings.express_mode == 1) {
        run_express_listing();
    } else {
        run_main_menu();
    }
    if (call_over() != 0) door_end_call();
    door_printf("\r\n");
    exit(kExitOk);
}
