// Persistent-object files come from data: any bytes must either load or fail
// with an error and nothing left behind. What loads must be linked (every
// reference names an object of the same file), must clone into copies that
// refer only to copies or shared objects, and must write and read back to
// the same bytes.

#include "tests/support/objectfile.h"
#include "tests/support/testnode.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using vko::testing::TestNode;

// Unknown records are logged; the log would cost more than the reading.
class Silence : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

void set_up()
{
    static Silence silence;
    vko::ERR.rdbuf(&silence);
    vko::WRN.rdbuf(&silence);
    static vko::ObjectFactory factory;
    factory.register_creator(TestNode::TYPE_ID, &TestNode::create);
    factory.register_creator(vko::ConstFloatController::TYPE_ID, &vko::create_object<vko::ConstFloatController>);
    factory.register_creator(vko::LinearFloatController::TYPE_ID, &vko::create_object<vko::LinearFloatController>);
    factory.register_creator(vko::LinearVector3Controller::TYPE_ID, &vko::create_object<vko::LinearVector3Controller>);
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Every reference of every node is null or one of the given objects.
void check_links(const std::vector<vko::PersistentObject *> &objects, const std::set<const void *> &allowed)
{
    auto known = [&](const vko::PersistentObject *object) { return !object || allowed.count(object) != 0; };
    for (vko::PersistentObject *object : objects) {
        auto *node = dynamic_cast<TestNode *>(object);
        if (!node)
            continue;
        require(known(node->target) && known(node->channel));
        for (TestNode *child : node->children)
            require(known(child));
    }
}

void check_clone(const vko::ObjectDatabase &database)
{
    vko::CloneManager manager;
    const vko::CloneManager::CloneSet &set = *manager.find_set(manager.clone(database.objects()));
    std::vector<vko::PersistentObject *> listed;
    std::set<const void *> allowed;
    for (const auto &element : set) {
        listed.push_back(element.object);
        allowed.insert(element.object);
    }
    require(listed.size() == database.objects().size());
    check_links(listed, allowed);
}

std::string saved(const vko::ObjectDatabase &database)
{
    return vko::testing::saved_object_file({database.objects().begin(), database.objects().end()});
}

bool load(vko::ObjectDatabase &database, const void *data, size_t size)
{
    vko::Archive in("fuzz.vesko", new vko::ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0, size,
                    false);
    try {
        database.load_content(in);
    } catch (const std::range_error &) {
        require(database.objects().empty());
        return false;
    } catch (const vko::ErrorWithCStack &) {
        require(database.objects().empty());
        return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size > UINT32_MAX)
        return 0;
    vko::ObjectDatabase database;
    if (!load(database, data, size))
        return 0;
    check_links(database.objects(), {database.objects().begin(), database.objects().end()});
    check_clone(database);

    const std::string first = saved(database);
    vko::ObjectDatabase again;
    require(load(again, first.data(), first.size()));
    require(saved(again) == first);
    return 0;
}
