// The invoker's checks of a caller's backup and restore arguments, as a table, without a store.
#include <string>

#include <gtest/gtest.h>

#include "pmi/br_int.h"

namespace {

BR_ARGS backup_args() {
    BR_ARGS a{};
    a.app_id = 5;
    a.pdir_path = "backup";
    return a;
}

TEST(BrArgs, RefusalsInTheirOrder) {
    const std::string id108(108, 'a'), id107(107, 'b'), id127(127, 'c'), id128(128, 'd');
    const std::string path128(128, 'p');
    struct Case {
        const char* what;
        bool is_backup;
        void (*change)(BR_ARGS*);
        int want;
    };
    static const std::string* s108 = &id108;
    static const std::string* s107 = &id107;
    static const std::string* s127 = &id127;
    static const std::string* s128 = &id128;
    static const std::string* p128 = &path128;
    const Case cases[] = {
        {"plain backup", true, [](BR_ARGS*) {}, 1},
        {"all applications", true, [](BR_ARGS* a) { a->app_id = BR_ALL_APP_IDS; }, 1},
        {"last ordinary id", true, [](BR_ARGS* a) { a->app_id = 0x0FFFFFFF; }, 1},
        {"store test", true, [](BR_ARGS* a) { a->app_id = 0x10000000; }, BR_ERR_BAD_ARGS_APP_ID},
        {"seven index specs", true,
         [](BR_ARGS* a) {
             a->use_query_spec = 1;
             a->query_spec.num_index_specs = 7;
         },
         1},
        {"eight index specs", true,
         [](BR_ARGS* a) {
             a->use_query_spec = 1;
             a->query_spec.num_index_specs = 8;
         },
         BR_ERR_BAD_ARGS_QUERY},
        {"index beyond 7", true,
         [](BR_ARGS* a) {
             a->use_query_spec = 1;
             a->query_spec.num_index_specs = 1;
             a->query_spec.index_spec[0].index = 8;
         },
         BR_ERR_BAD_ARGS_QUERY},
        {"no directory", true, [](BR_ARGS* a) { a->pdir_path = nullptr; }, BR_ERR_BAD_ARGS_DIR_PATH},
        {"directory of 128 characters", true, [](BR_ARGS* a) { a->pdir_path = p128->c_str(); },
         BR_ERR_BAD_ARGS_DIR_PATH},
        {"file id of 108 with a timestamp", true,
         [](BR_ARGS* a) {
             a->pfile_id = s108->c_str();
             a->use_timestamp = 1;
         },
         BR_ERR_BAD_ARGS_FILE_ID},
        {"file id of 107 with a timestamp", true,
         [](BR_ARGS* a) {
             a->pfile_id = s107->c_str();
             a->use_timestamp = 1;
         },
         1},
        {"file id of 127 without", true, [](BR_ARGS* a) { a->pfile_id = s127->c_str(); }, 1},
        {"file id of 128", true, [](BR_ARGS* a) { a->pfile_id = s128->c_str(); }, BR_ERR_BAD_ARGS_FILE_ID},
        {"underscore", true, [](BR_ARGS* a) { a->pfile_id = "a_b"; }, BR_ERR_BAD_ARGS_FILE_ID},
        {"dot", true, [](BR_ARGS* a) { a->pfile_id = "a.b"; }, BR_ERR_BAD_ARGS_FILE_ID},
        {"slash", true, [](BR_ARGS* a) { a->pfile_id = "../x"; }, BR_ERR_BAD_ARGS_FILE_ID},
        {"letters digits hyphens", true, [](BR_ARGS* a) { a->pfile_id = "Nightly-2024"; }, 1},
        {"empty file id", true, [](BR_ARGS* a) { a->pfile_id = ""; }, 1},
        {"backup with overwrite", true, [](BR_ARGS* a) { a->overwrite = 1; }, BR_ERR_BAD_ARGS_WRONG_OP},
        {"backup boolean 2", true, [](BR_ARGS* a) { a->use_max_file_len = 2; }, BR_ERR_BAD_ARGS_BOOL},
        {"plain restore", false, [](BR_ARGS*) {}, 1},
        {"restore with a timestamp", false, [](BR_ARGS* a) { a->use_timestamp = 1; },
         BR_ERR_BAD_ARGS_WRONG_OP},
        {"restore with a length", false, [](BR_ARGS* a) { a->max_file_len = 5; }, BR_ERR_BAD_ARGS_WRONG_OP},
        {"restore overwrite 2", false, [](BR_ARGS* a) { a->overwrite = 2; }, BR_ERR_BAD_ARGS_BOOL},
    };
    for (const Case& c : cases) {
        BR_ARGS a = backup_args();
        c.change(&a);
        EXPECT_EQ(Br_validate_args(c.is_backup, &a), c.want) << c.what;
    }
    EXPECT_EQ(Br_validate_args(true, nullptr), BR_ERR_BAD_ARGS_NULL);
}

} // namespace
