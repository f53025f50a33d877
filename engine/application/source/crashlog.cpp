#include "crashlog.h"

#include "settings/context.h"

#include "veskox/utility/tablewriter.h"

#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

namespace vko {

bool append_crash_log_block(const std::string &path, const char *text, const char *trailer)
{
    std::FILE *log = std::fopen(path.c_str(), "a");
    if (log == nullptr)
        return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[64];
    // asctime's form, line end included, without its shared buffer.
    if (std::strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y\n", &local) == 0)
        date[0] = '\0';
    const bool written = std::fprintf(log, "%s\n\n%s\n\n%s%s", std::string(70, '-').c_str(), date, text, trailer) > 0;
    return std::fclose(log) == 0 && written;
}

std::string crash_log_path()
{
    Context *context = Context::instance();
    if (context == nullptr)
        return std::string();
    std::string folder = context->user_folder();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder + "crashlog.txt";
}

void write_script_stack_table(const std::string &stack_text, std::ostream &stream)
{
    std::vector<std::string> words;
    std::istringstream lines(stack_text);
    for (std::string line; std::getline(lines, line, '\n');) {
        std::istringstream parts(line);
        for (std::string word; std::getline(parts, word, ' ');)
            if (!word.empty())
                words.push_back(word);
    }
    if (words.empty())
        return;
    stream << "Script stack:\n";
    stream.flush();

    TableWriter table(stream);
    table.set_last_width(30);   // right-aligned, cut
    table.add_column(-50).cut = false;
    // A name and its position share a row; a level without a name gets a
    // blank first cell. The flag follows the words, not the cells written.
    bool name_side = true;
    for (const std::string &word : words) {
        if (name_side && word.find('(') == std::string::npos)
            table << " ";
        table << word;
        name_side = !name_side;
    }
}

} // namespace vko
