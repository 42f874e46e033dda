// What the simulated VBoxManage prints when the release it imitates does not
// know an option.

#include "sim_text.h"
#include "vboxmanage.h"

int release_rejects_option(const SIM_CONTEXT& ctx, const std::string& option) {
    const std::string command = ctx.args.empty() ? "" : ctx.args[0];
    // The logo comes even under "-q".
    err(profile_logo(ctx.profile) + profile_usage(ctx.profile, command));
    error_lines("Unknown option: " + option);
    std::string call;
    for (const auto& a : ctx.args) call += (call.empty() ? "\"" : " \"") + escape_text(a) + "\"";
    append_file(ctx.home + "/vboxsim-errors.log", "Unknown option: " + option + " (VirtualBox " +
                                                      ctx.profile.version_line() + ") :: " + call +
                                                      "\n");
    return EXIT_FAIL;
}
