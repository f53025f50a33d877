/*
 * Answers each file operation by turning the path into an ordered list of candidates, each a
 * member with the path as that member sees it, and then asking those members. Reads take the
 * search list and stop at the first member that has the path or hides it; changes take the write
 * list and go to its first candidate, except for a refresh, which reaches all of them. The lists
 * and the id counter are guarded by one process-wide lock. Candidates share ownership of their
 * members, so the members' own calls run after the lock is released and survive an unmount on
 * another thread.
 */
#include "veskox/files/priorityfilesystem.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/path.h"
#include "veskox/files/referencefilesystem.h"

#include <algorithm>
#include <unordered_set>

namespace vko {

// The member's file system, deleted with the last holder when owned: the
// mount entry, or a candidate of an operation still running on some thread.
struct PriorityFileSystem::Member {
    Member(FileSystem *file_system, bool owns) : file_system(file_system), owns(owns) {}
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;
    FileSystem *file_system;
    bool owns;
    ~Member()
    {
        if (owns)
            delete file_system;
    }
};

// The reference is good for as long as the candidate lives, since the candidate holds the member.
FileSystem &PriorityFileSystem::Candidate::fs() const
{
    return *member->file_system;
}

namespace {

// Shared by every priority file system; never destroyed, so file systems
// that static objects own may still unmount at exit.
CriticalSection &mount_lock()
{
    // The local static is set up on the first call, and the language makes that happen once even
    // when threads race for it.
    static CriticalSection *lock = new CriticalSection();
    return *lock;
}

// Guarded by mount_lock(). It is raised before use, so the first id is 1.
int32_t mount_id_counter = 0;

bool separator(char c)
{
    return c == '\\' || c == '/';
}

} // namespace

PriorityFileSystem::~PriorityFileSystem()
{
    std::vector<Mount> search, write;
    {
        ScopedCriticalSection lock(mount_lock());
        search.swap(_search);
        write.swap(_write);
    }
    // Owned members go with the lists, outside the lock.
}

int32_t PriorityFileSystem::mount(const std::string &mount_path, FileSystem *file_system, int32_t priority, int list,
                                  bool owns)
{
    // Each mount gets a Member of its own, so a file system may be mounted as owned only once; two
    // owned mounts of it would delete it twice.
    auto member = std::make_shared<Member>(file_system, owns);
    // Native form without a separator at either end, which the prefix test in collect() relies on:
    // "/saves/" is kept as "saves", and "/" as an empty path that matches everything.
    const std::string native = to_native_path(mount_path, false, false);
    ScopedCriticalSection lock(mount_lock());
    const int32_t id = ++mount_id_counter;
    (list == SEARCH_LIST ? _search : _write).push_back(Mount{priority, id, native, std::move(member)});
    // Descending priority; a stable sort keeps the earlier mount first among
    // equals, and collection reverses the order.
    auto descending = [](const Mount &a, const Mount &b) { return a.priority > b.priority; };
    // Mounts with priorities 10 and 200 are stored as 200, 10 and reversed by collect() to 10,
    // 200. Two mounts with priority 100 keep their mount order here, so after the reversal the
    // later one is asked first. The list that got no new entry is already in order and stays as it
    // is.
    std::stable_sort(_search.begin(), _search.end(), descending);
    std::stable_sort(_write.begin(), _write.end(), descending);
    return id;
}

int32_t PriorityFileSystem::mount_reference(const std::string &mount_path, const std::string &target_path,
                                            FileSystem *target, int32_t priority, int list)
{
    // The mount owns the reference object, so unmounting the returned id deletes it.
    auto *reference = new VFSReferenceFileSystem(target, to_native_path(target_path, true, false));
    return mount(mount_path, reference, priority, list, true);
}

void PriorityFileSystem::unmount(int32_t id)
{
    std::shared_ptr<Member> removed;  // declared first: an owned member goes after the lock is released
    ScopedCriticalSection lock(mount_lock());
    for (std::vector<Mount> *list : {&_search, &_write}) {
        // Ids are unique over both lists, so the first match is the only one and the search can
        // end there.
        auto it = std::find_if(list->begin(), list->end(), [id](const Mount &m) { return m.id == id; });
        if (it != list->end()) {
            // Taken out before the erase, which could otherwise drop the last holder and run the
            // member's destructor under the lock.
            removed = std::move(it->member);
            list->erase(it);
            return;
        }
    }
}

// Fills out with the members that cover the path, in the order they are to be asked, and answers
// whether there are any. The list is passed by reference and first read under the lock, so callers
// must not look into it beforehand.
bool PriorityFileSystem::collect(const std::string &path, const std::vector<Mount> &list, Candidates &out) const
{
    const std::string p = to_native_path(path, false, false);
    out.clear();
    {
        ScopedCriticalSection lock(mount_lock());
        for (const Mount &m : list) {
            const std::string &mount_path = m.mount_path;
            const size_t n = mount_path.size();
            // An empty mount path covers everything. Otherwise the prefix must end at a whole path
            // component: for the mount "saves", the path "saves\\save0.sav" gives "save0.sav" and
            // "saves" itself gives an empty sub path, but "savesx\\y" has an 'x' after the prefix
            // and is skipped.
            if (n == 0) {
                out.push_back(Candidate{m.member, p});
            } else if (p.compare(0, n, mount_path) == 0 && (p.size() == n || separator(p[n]))) {
                out.push_back(Candidate{m.member, p.size() == n ? std::string() : p.substr(n + 1)});
            }
        }
    }
    // The lists are sorted by descending priority, while the smallest number is asked first.
    std::reverse(out.begin(), out.end());
    return !out.empty();
}

// A member that hides the path ends the search, so members after it are not asked even if they
// have the file. The index is written only when the answer is FOUND.
int PriorityFileSystem::search(const Candidates &candidates, size_t &found)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int answer = candidates[i].fs().locate(candidates[i].sub_path);
        if (answer == FOUND) {
            found = i;
            return FOUND;
        }
        if (answer == HIDDEN_HERE)
            return HIDDEN_HERE;
    }
    return NOT_HERE;
}

// Hidden and missing paths both give null here; locate() tells them apart. The pointer leads into
// the vector passed in and is void once that vector changes or goes away.
const PriorityFileSystem::Candidate *PriorityFileSystem::found_in(const Candidates &candidates)
{
    size_t index = 0;
    return search(candidates, index) == FOUND ? &candidates[index] : nullptr;
}

bool PriorityFileSystem::exists(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    return found_in(candidates) != nullptr;
}

// Passes on all three answers, so a priority file system mounted inside another one can still hide
// a path from the members after it.
int PriorityFileSystem::locate(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    size_t index = 0;
    return search(candidates, index);
}

bool PriorityFileSystem::is_dir(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    const Candidate *c = found_in(candidates);
    // Only the member that has the path is asked. If that is a file there, a directory of the same
    // name in a later member does not count.
    return c && c->fs().is_dir(c->sub_path);
}

std::string PriorityFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    Candidates candidates;
    collect(path, _search, candidates);
    const Candidate *c = found_in(candidates);
    // When nobody has the path it comes back as given, with offset and size left untouched.
    return c ? c->fs().system_path(c->sub_path, offset, size) : path;
}

std::string PriorityFileSystem::system_path(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    const Candidate *c = found_in(candidates);
    return c ? c->fs().system_path(c->sub_path) : path;
}

std::string PriorityFileSystem::full_path(const std::string &path)
{
    Candidates candidates;
    // Two failures are kept apart: an empty string when no mount covers the path, and the path
    // itself when one does but the file is missing or hidden.
    if (!collect(path, _search, candidates))
        return std::string();
    const Candidate *c = found_in(candidates);
    return c ? c->fs().full_path(c->sub_path) : path;
}

uint64_t PriorityFileSystem::last_modified(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    const Candidate *c = found_in(candidates);
    return c ? c->fs().last_modified(c->sub_path) : 0;
}

bool PriorityFileSystem::read_only_layer(const std::string &path)
{
    Candidates candidates;
    collect(path, _search, candidates);
    const Candidate *c = found_in(candidates);
    return c && c->fs().read_only_layer(c->sub_path);
}

// Shared by both ways of opening; the callback makes the actual call on the chosen member. A read
// locates the file first and gives an empty archive when it is missing or hidden, so the member is
// not asked to open a file it lacks.
template <class Open>
Archive PriorityFileSystem::open_with(const std::string &path, const std::string &mode, Open open)
{
    Candidates candidates;
    if (reads_only(mode)) {
        collect(path, _search, candidates);
        const Candidate *c = found_in(candidates);
        return c ? open(*c) : Archive();
    }
    if (!collect(path, _write, candidates))
        return Archive();
    // Writing goes to the first candidate alone, whether it has the file or
    // not; it gets the directories the file needs, one level at a time.
    const Candidate &c = candidates.front();
    const std::string &sub = c.sub_path;
    // Moves last to just behind the final separator. For "a\\b\\c.txt" it becomes 4, so the
    // directory is the first 3 characters, "a\\b". A plain "top.txt" gives 0 and needs no
    // directory.
    size_t last = sub.size();
    while (last > 0 && !separator(sub[last - 1]))
        --last;
    if (last > 1 && !c.fs().is_dir(sub.substr(0, last - 1))) {
        // Creates the outer levels first, here "a", and the full "a\\b" after the loop. Levels
        // that exist already are requested again, and the results are ignored: the open that
        // follows decides whether the write succeeds.
        for (size_t i = 1; i + 1 < last; ++i)
            if (separator(sub[i]))
                c.fs().make_dir(sub.substr(0, i));
        c.fs().make_dir(sub.substr(0, last - 1));
    }
    return open(c);
}

Archive PriorityFileSystem::open(const std::string &path, const std::string &mode, const std::string &text, int number)
{
    return open_with(path, mode,
                     [&](const Candidate &c) { return c.fs().open(c.sub_path, mode, text, number); });
}

Archive PriorityFileSystem::open_savegame(const std::string &path, const std::string &mode, uint32_t unused,
                                          ScriptVar *script_value, const std::string &text, int number)
{
    return open_with(path, mode, [&](const Candidate &c) {
        return c.fs().open_savegame(c.sub_path, mode, unused, script_value, text, number);
    });
}

// Goes to the first write candidate alone and, unlike open_with(), does not create the levels
// above the directory first.
bool PriorityFileSystem::make_dir(const std::string &path)
{
    Candidates candidates;
    return collect(path, _write, candidates) && candidates.front().fs().make_dir(candidates.front().sub_path);
}

bool PriorityFileSystem::rename(const std::string &from, const std::string &to)
{
    Candidates sources, targets;
    if (!collect(from, _write, sources) || !collect(to, _write, targets))
        return false;
    const Candidate &source = sources.front();
    const Candidate &target = targets.front();
    // Both paths must have the same mount entry as their first candidate. Member entries are
    // compared, not file systems, so one file system mounted twice counts as two and nothing is
    // renamed between them.
    return source.member == target.member && source.fs().rename(source.sub_path, target.sub_path);
}

bool PriorityFileSystem::delete_file(const std::string &path)
{
    Candidates candidates;
    return collect(path, _write, candidates) && candidates.front().fs().delete_file(candidates.front().sub_path);
}

void PriorityFileSystem::refresh(const std::string &path)
{
    Candidates candidates;
    collect(path, _write, candidates);
    // All candidates are told, not just the first.
    for (const Candidate &c : candidates)
        c.fs().refresh(c.sub_path);
}

bool PriorityFileSystem::read_only()
{
    ScopedCriticalSection lock(mount_lock());
    return _write.empty();
}

void PriorityFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    std::vector<std::string> raw;
    if (directories) {
        // Mount points directly inside the directory show as directories.
        const std::string d = to_native_path(directory, true, false);
        ScopedCriticalSection lock(mount_lock());
        for (const Mount &m : _search) {
            // Skips mounts at the directory itself, whose path is no longer than d, and mounts
            // elsewhere in the tree.
            if (m.mount_path.size() <= d.size() || m.mount_path.compare(0, d.size(), d) != 0)
                continue;
            const std::string rest = m.mount_path.substr(d.size());
            // A separator in the rest means the mount lies deeper: "data\\levels" is not shown in
            // the root, but appears as "levels" inside "data".
            if (std::none_of(rest.begin(), rest.end(), separator))
                raw.push_back(rest);
        }
    }
    // Mount points were added before the members' names, so they come first in the listing and a
    // member's removal mark cannot hide them.
    Candidates candidates;
    collect(directory, _search, candidates);
    for (const Candidate &c : candidates)
        c.fs().list(raw, c.sub_path, directories);

    // The first occurrence of a name decides: a plain name is listed, a
    // removal mark ("name~") hides the name from members of lower precedence.
    std::unordered_set<std::string> decided;
    // The raw names "x.xml~", "y.xml", "x.xml", "z.xml" leave "y.xml" and "z.xml": the mark
    // settles x.xml first, and the later plain name is dropped. Names already in out are not
    // compared.
    for (const std::string &name : raw) {
        const std::string native = to_native_path(name, false, false);
        const bool removal = !native.empty() && native.back() == '~';
        const std::string key = removal ? native.substr(0, native.size() - 1) : native;
        if (!decided.insert(key).second)
            continue;
        if (!removal)
            out.push_back(native);
    }
}

} // namespace vko
