// What the simulated VBoxManage prints when the release it imitates does not
// know an option.

#include "sim_text.h"
#include "vboxmanage.h"

int release_rejects_option(const SIM_CONTEXT& ctx, const std::string& option) {
    const std::string command = ctx.args.empty() ? "" : ctx.args[0];
    // The logo comes even under "-q"; all on stderr, and no code. 7.2 puts
    // the error before the usage.
    const bool error_first = ctx.profile.at_least(7, 2, 0);
    err(profile_logo(ctx.profile));
    if (error_first) error_lines("Unknown option: " + option);
    err(profile_usage(ctx.profile, command));
    if (!error_first) error_lines("Unknown option: " + option);
    std::string call;
    for (const auto& a : ctx.args) call += (call.empty() ? "\"" : " \"") + escape_text(a) + "\"";
    append_file(ctx.home + "/vboxsim-errors.log", "Unknown option: " + option + " (VirtualBox " +
                                                      ctx.profile.version_line() + ") :: " + call +
                                                      "\n");
    // 7.2's storagectl ends with the syntax status; its modifyvm, and both
    // before, with 1.
    return error_first && command == "storagectl" ? EXIT_SYNTAX : EXIT_FAIL;
}
