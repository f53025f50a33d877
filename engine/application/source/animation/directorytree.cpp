/*
 * Splits state names into pieces and fills in the wildcards of template names. substitution_table
 * lines a template up with a concrete state to learn what each "$" piece stands for, and
 * resolve_variables then puts those values into other paths of that template. tokens_match is the
 * comparison with which a tree finds a node when its names may hold wildcards.
 */
#include "animation/directorytree.h"

#include "veskox/utility/error.h"

namespace animation {

namespace {

bool is_wildcard(const std::string &piece) { return !piece.empty() && piece[0] == '$'; }

std::string join(const std::vector<vko::idstring> &pieces) { return vko::join_identifiers(pieces, "/"); }

} // namespace

std::vector<vko::idstring> split_path(const std::string &path)
{
    std::vector<vko::idstring> pieces;
    vko::split_to_symbols(pieces, path, "/", false);
    return pieces;
}

bool tokens_match(vko::idstring a, vko::idstring b)
{
    // Tested first so that a wildcard compared with itself matches instead of raising below.
    if (a == b)
        return true;
    const bool wild_a = is_wildcard(a.s());
    const bool wild_b = is_wildcard(b.s());
    if (wild_a && wild_b)
        throw vko::ErrorWithCStack("Unable to compare two wildcard tokens with different name: " + a.s() + " and " +
                                   b.s());
    // Both being wildcards is ruled out by now, so this is true when exactly one is; two different
    // plain pieces give false.
    return wild_a != wild_b;
}

std::string resolve_variables(const std::string &path, const Substitutions &variables)
{
    std::vector<vko::idstring> pieces = split_path(path);
    for (vko::idstring &piece : pieces) {
        const std::string text = piece.s();
        if (!is_wildcard(text))
            continue;
        // The table is keyed without the "$", so "$w" is looked up as "w".
        const auto value = variables.find(text.substr(1));
        if (value == variables.end())
            throw vko::ErrorWithCStack("Unable to resolve variable " + text);
        piece = vko::idstring(value->second);
    }
    // Joining the pieces also tidies the path: "$w//fire/" with w = rifle becomes "rifle/fire".
    return join(pieces);
}

vko::idstring resolve_variables(vko::idstring path, const Substitutions &variables)
{
    return vko::idstring(resolve_variables(path.s(), variables));
}

Substitutions substitution_table(const std::string &template_name, const std::string &state_name)
{
    const std::vector<vko::idstring> wild = split_path(template_name);
    const std::vector<vko::idstring> pieces = split_path(state_name);
    // A longer state is fine, and its extra pieces are ignored. The check also keeps pieces[i]
    // below within range.
    if (pieces.size() < wild.size())
        throw vko::ErrorWithCStack("Unable to resolve " + template_name + " using " + state_name +
                                   ", not enough tokens");
    Substitutions table;
    for (size_t i = 0; i < wild.size(); ++i) {
        const std::string text = wild[i].s();
        if (is_wildcard(text))
            table[text.substr(1)] = pieces[i].s(); // a repeated wildcard takes its last place
    }
    return table;
}

namespace detail {

void raise_set_below(const std::vector<vko::idstring> &path, const std::vector<vko::idstring> &below)
{
    // The refused path followed by a chain of first children, so "a" with "b/c" below it is
    // reported as "a/b/c".
    std::vector<vko::idstring> example = path;
    example.insert(example.end(), below.begin(), below.end());
    throw vko::ErrorWithCStack(
        "Unable to set data for " + join(path) +
        ", there are other directories below created by earlier definitions, ex:\n" + join(example) + "\n" +
        "This error could be because a state encountered earlier defines a from/to group transition for a group "
        "lower in the hierarchy than this state does.\n" +
        "If this is a template state and the above does not apply, it could be because a template state lower in "
        "the hierarchy was encountered before this one.");
}

} // namespace detail

} // namespace animation
