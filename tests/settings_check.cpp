// settings_check: reads quelmudp.ini in the current directory as the bridge does at start-up and
// prints each message the parser gives, one a line. It looks up no host name, so a test can feed
// it any settings block from the machine's own namespace.
// Exit: 0 read without a message, 1 not there or with messages.
#include <cstdio>

#include "settings/settings.h"

int main() {
    static Settings settings;
    int found = ReadSettingsFile(&settings);
    for (int i = 0; i < settings.messageCount; ++i) std::printf("%s\n", settings.messages[i]);
    if (!found && settings.messageCount == 0) std::printf("%s: not there\n", kSettingsFileName);
    return found && settings.messageCount == 0 ? 0 : 1;
}
