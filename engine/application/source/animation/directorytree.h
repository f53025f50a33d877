#pragma once

// State names are paths: "/" separates the pieces, every piece but the last
// names a group. A directory tree holds data per path; a node made later
// inherits what the deepest existing node held when it was made, so data
// given for a group reaches every deeper group made after it. Template
// trees also match "$" pieces, wildcards whose values fill in the names
// inside a template.

#include "veskox/collections/symboltable.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace animation {

// The pieces between slashes; empty pieces are dropped.
std::vector<vko::idstring> split_path(const std::string &path);

// Equal pieces match, a wildcard matches any plain piece; two different
// wildcards cannot be compared and raise.
bool tokens_match(vko::idstring a, vko::idstring b);

// Wildcard name without its "$" -> the piece it stands for.
using Substitutions = std::map<std::string, std::string>;

// The path with each "$" piece replaced by its value; a piece without one raises.
std::string resolve_variables(const std::string &path, const Substitutions &variables);
vko::idstring resolve_variables(vko::idstring path, const Substitutions &variables);

// The wildcards of the template's name bound to the state's pieces at the
// same places; a state with fewer pieces than its template raises.
Substitutions substitution_table(const std::string &template_name, const std::string &state_name);

namespace detail {
[[noreturn]] void raise_set_below(const std::vector<vko::idstring> &path, const std::vector<vko::idstring> &below);
}

template <class D> class DirectoryTree {
public:
    struct Node {
        vko::idstring name;
        D data;
        std::vector<Node> children; // in creation order
    };
    // Group trees compare pieces by identity, template trees with tokens_match.
    using Match = bool (*)(vko::idstring node_piece, vko::idstring path_piece);

    explicit DirectoryTree(D root_data = D(), Match match = same_piece)
        : _root{vko::idstring(), root_data, {}}, _match(match)
    {
    }

    // The data of the deepest node matched along the path (the root's when none).
    const D &find(const std::vector<vko::idstring> &path) const
    {
        const auto [node, matched] = walk(path);
        (void)matched;
        return node->data;
    }
    // Whether every piece of the path has its node.
    bool has(const std::vector<vko::idstring> &path) const { return walk(path).second == path.size(); }

    // Gives the path's node the value, making the missing nodes; a node that
    // already has directories below it refuses.
    D &set(const std::vector<vko::idstring> &path, const D &value)
    {
        auto [found, matched] = walk(path);
        Node *node = const_cast<Node *>(found);
        if (matched == path.size()) {
            if (!node->children.empty())
                detail::raise_set_below(path, example_below(*node));
            node->data = value;
            return node->data;
        }
        const D inherited = node->data; // what the ancestors held at this moment
        for (size_t i = matched; i < path.size(); ++i) {
            node->children.push_back({path[i], i + 1 == path.size() ? value : inherited, {}});
            node = &node->children.back();
        }
        return node->data;
    }

    // (path, data) of every node below the root, a node before its
    // children, without the nodes that only hold what their parent holds.
    std::vector<std::pair<std::string, D>> entries() const
    {
        std::vector<std::pair<std::string, D>> out;
        add_entries(_root, std::string(), out);
        return out;
    }

    D &root_data() { return _root.data; }
    const D &root_data() const { return _root.data; }
    // No directory below the root yet.
    bool empty() const { return _root.children.empty(); }
    const Node &root() const { return _root; }

    static bool same_piece(vko::idstring a, vko::idstring b) { return a == b; }

private:
    std::pair<const Node *, size_t> walk(const std::vector<vko::idstring> &path) const
    {
        const Node *node = &_root;
        size_t matched = 0;
        for (; matched < path.size(); ++matched) {
            const Node *next = nullptr;
            for (const Node &child : node->children) {
                if (_match(child.name, path[matched])) {
                    next = &child;
                    break;
                }
            }
            if (next == nullptr)
                break;
            node = next;
        }
        return {node, matched};
    }

    static void add_entries(const Node &parent, const std::string &path, std::vector<std::pair<std::string, D>> &out)
    {
        for (const Node &child : parent.children) {
            const std::string child_path = path.empty() ? child.name.s() : path + "/" + child.name.s();
            if (!(child.data == parent.data))
                out.emplace_back(child_path, child.data);
            add_entries(child, child_path, out);
        }
    }

    static std::vector<vko::idstring> example_below(const Node &node)
    {
        std::vector<vko::idstring> below;
        for (const Node *n = &node; !n->children.empty(); n = &n->children.front())
            below.push_back(n->children.front().name);
        return below;
    }

    Node _root;
    Match _match;
};

} // namespace animation
