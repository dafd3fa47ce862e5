// The layer registry is the runner's one list of layer types: every layer file must be
// reachable from it, or its layer silently drops out of the static library.
#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nn/layer.h"

namespace {

const std::string kLayersDir = std::string(TOVIK_SOURCE_DIR) + "/platform/nn/layers/";

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::set<std::string> files_with_suffix(const std::string &suffix)
{
    std::set<std::string> out;
    DIR *d = opendir(kLayersDir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.insert(n.substr(0, n.size() - suffix.size()));
    }
    closedir(d);
    return out;
}

// The type names of the registration lines in a layer file's text.
std::vector<std::string> registered_types(const std::string &text)
{
    std::vector<std::string> types;
    const std::string mark = "\nTNN_DEFINE_LAYER";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t open = text.find('(', at), comma = text.find(',', at);
        if (open != std::string::npos && comma != std::string::npos && open < comma)
            types.push_back(text.substr(open + 1, comma - open - 1));
    }
    return types;
}

// Every layer file registers a type that the registry knows; a file that registers nothing
// must be the body of a header that a registering file includes.
TEST(LayerRegistry, EveryLayerFileIsReachable)
{
    const std::set<std::string> sources = files_with_suffix(".cc");
    const std::set<std::string> headers = files_with_suffix(".h");
    ASSERT_GT(sources.size(), 40u) << "no layer sources under " << kLayersDir;

    std::set<std::string> registered, included;
    std::map<std::string, std::string> file_of;
    for (const std::string &stem : sources) {
        const std::string text = read_text(kLayersDir + stem + ".cc");
        bool any = false;
        for (const std::string &type : registered_types(text)) {
            any = true;
            EXPECT_TRUE(file_of.emplace(type, stem).second)
                << type << " is registered by " << file_of[type] << ".cc and " << stem << ".cc";
            const tnn::LayerType *t = tnn::find_layer_type(type);
            EXPECT_NE(t, nullptr) << stem << ".cc registers " << type
                                  << ", which the list in layer_registry.cc does not name";
            registered.insert(stem);
        }
        if (!any)
            continue;
        for (const std::string &h : headers)
            if (text.find("platform/nn/layers/" + h + ".h") != std::string::npos)
                included.insert(h);
    }
    for (const std::string &stem : sources) {
        if (registered.count(stem))
            continue;
        EXPECT_TRUE(headers.count(stem) && included.count(stem))
            << stem << ".cc registers no layer and is not the body of a header a layer includes";
    }
    // And the other way round: the list names no type that no file defines.
    EXPECT_EQ(file_of.size(), tnn::layer_types().size());
}

TEST(LayerRegistry, CreatesEachTypeWithItsNameAndCapabilities)
{
    std::set<std::string> names;
    for (const tnn::LayerType *t : tnn::layer_types()) {
        EXPECT_TRUE(names.insert(t->name).second) << t->name << " is listed twice";
        std::unique_ptr<tnn::Layer> layer(tnn::create_layer(t->name));
        ASSERT_NE(layer, nullptr) << t->name;
        EXPECT_EQ(layer->type, t->name);
        EXPECT_EQ(layer->caps, t->caps) << t->name;
    }
    EXPECT_EQ(tnn::create_layer("NoSuchLayer"), nullptr);
    EXPECT_EQ(tnn::create_layer("input"), nullptr); // type names are case-sensitive
}

} // namespace
