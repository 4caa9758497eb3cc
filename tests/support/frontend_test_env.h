// A test fixture base for front-end tests: fresh front-end settings and input state,
// a fresh library settings object, and the open input closed afterwards.
#ifndef MUPA_TEST_FRONTEND_TEST_ENV_H
#define MUPA_TEST_FRONTEND_TEST_ENV_H

#include <gtest/gtest.h>

#include <cstdio>

#include "frontend_settings.h"
#include "input_files.h"
#include "settings/lifecycle.h"
#include "mupa.h"

class FrontendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frontend_settings_init(&g_frontend);
        g_input = input_file_state{nullptr, 16, 0, 0, 0, input_unknown, 0, 0};
        settings = mupa_init();
        ASSERT_NE(settings, nullptr);
    }

    void TearDown() override
    {
        if (g_input.musicin != nullptr && g_input.musicin != stdin)
            fclose(g_input.musicin);
        g_input.musicin = nullptr;
        if (settings != nullptr)
            mupa_discard_settings(settings);
        settings = nullptr;
        frontend_settings_init(&g_frontend);
    }

    mupa_settings* settings = nullptr;
};

#endif
