/*
 * Checks how environment variables become settings: defaults, accepted values, refusals and their
 * exact wording. Each test copies a smallest valid environment, changes a few variables and passes
 * it to the loader through a lookup function, so the real environment of the process plays no
 * part. A refusal must name the variable at fault, and several faults are joined in one message.
 * The identifier cipher has a loader of its own, tested last, which also reads the key from a
 * file.
 */
#include "notifier/settings.h"

#include <gtest/gtest.h>

#include "fake_environment.h"
#include "temp_dir.h"

#include <map>
#include <string>

namespace {

using notifier::loadSettings;

// The three variables without a default; taking one away must make loading fail. The last two
// bytes of the IV are in capitals, to show that hex digits of either case are read.
const Environment kMinimal = {
    {"NOTIFIER_STATUS_HOST", "api.example.com"},
    {"NOTIFIER_APP_ID", "wx0123456789abcdef"},
    {"NOTIFIER_IDENTIFIER_IV", "000102030405060708090a0b0c0d0E0F"},
};

TEST(SettingsTest, DefaultsFillWhatIsNotSet) {
  const auto settings = loadSettings(lookupIn(kMinimal));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->messageFilePath, "/etc/test.txt");
  EXPECT_EQ(settings->configFilePath, "/etc/conf.json");
  // The default port appears in the authority to connect to, but not in the one for URLs.
  EXPECT_EQ(settings->statusServer.authority(), "api.example.com:80");
  // The URL names a port only where the setting did.
  EXPECT_EQ(settings->statusServer.urlAuthority(), "api.example.com");
  EXPECT_EQ(settings->tokenCacheServer.authority(), "localhost:11211");
  EXPECT_EQ(settings->wechatAPIBase, "https://api.weixin.qq.com");
  EXPECT_EQ(settings->identifierCipher.keyText, "");
  // Two hex digits make one byte, and the test IV counts upwards, so byte i holds i: "01" gives 1
  // at index 1 and "0F" gives 15 at index 15.
  EXPECT_EQ(settings->identifierCipher.commonIV[1], 1);
  EXPECT_EQ(settings->identifierCipher.commonIV[15], 15);
  EXPECT_FALSE(settings->strictExit);
  EXPECT_EQ(settings->concurrency, 1u);
  // Unset means no rate at all, which is kept apart from a number.
  EXPECT_EQ(settings->rate, std::nullopt);
}

TEST(SettingsTest, GivenValuesAreTaken) {
  Environment environment = kMinimal;
  environment["NOTIFIER_STATUS_HOST"] = "127.0.0.1:8080";
  // The brackets keep the colons of an IPv6 address apart from the port. They are not part of the
  // host, and come back when the authority is written.
  environment["NOTIFIER_TOKEN_CACHE"] = "[::1]:11311";
  environment["NOTIFIER_WECHAT_API"] = "https://localhost:8443";
  // The blanks at both ends belong to the key, so the loader must not trim it.
  environment["NOTIFIER_IDENTIFIER_KEY"] = " key with blanks, any bytes  ";
  environment["NOTIFIER_STRICT_EXIT"] = "1";
  // The highest value allowed; 257 is among the refused ones below.
  environment["NOTIFIER_CONCURRENCY"] = "256";
  environment["NOTIFIER_RATE"] = "20";
  // Paths are taken as they stand: whether they can take files is asked where they are used.
  environment["NOTIFIER_JOURNAL_DIR"] = "/nonexistent/journal";
  environment["NOTIFIER_METRICS_FILE"] = "/nonexistent/notifier.prom";
  environment["NOTIFIER_JOURNAL_KEEP_DAYS"] = "30";
  // In seconds: 14400 / 3600 gives the 4 hours expected below.
  environment["NOTIFIER_LOCK_WAIT"] = "14400";
  const auto settings = loadSettings(lookupIn(environment));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->statusServer.host, "127.0.0.1");
  EXPECT_EQ(settings->statusServer.port, 8080);
  EXPECT_EQ(settings->statusServer.urlAuthority(), "127.0.0.1:8080");
  EXPECT_EQ(settings->tokenCacheServer.host, "::1");
  EXPECT_EQ(settings->tokenCacheServer.authority(), "[::1]:11311");
  EXPECT_EQ(settings->tokenCacheServer.urlAuthority(), "[::1]:11311");
  EXPECT_EQ(settings->wechatAPIBase, "https://localhost:8443");
  EXPECT_EQ(settings->identifierCipher.keyText, " key with blanks, any bytes  ");
  EXPECT_TRUE(settings->strictExit);
  EXPECT_EQ(settings->concurrency, 256u);
  EXPECT_EQ(settings->rate, 20u);
  EXPECT_EQ(settings->journalKeepDays, std::chrono::days(30));
  EXPECT_EQ(settings->lockWait, std::chrono::hours(4));
  EXPECT_EQ(settings->journalDirectory, "/nonexistent/journal");
  // The directory is what stands before the last slash; a bare file name has none and means the
  // current directory.
  EXPECT_EQ(notifier::metricsDirectory(*settings->metricsFile), "/nonexistent");
  EXPECT_EQ(notifier::metricsDirectory("notifier.prom"), ".");
}

TEST(SettingsTest, SendsAtOnceMustFitTheDescriptorLimitAsTheRunJudgesIt) {
  struct Case {
    std::size_t concurrency;
    std::size_t limit;
    std::optional<std::string> shortfall;
  };
  // Above one send at a time the need is the concurrency plus 34: 256 needs 290 and 2 needs 36. A
  // limit equal to the need is enough, so 290 passes and 289 does not. One send at a time passes
  // even with a limit of 3.
  const Case cases[] = {
      {1, 3, std::nullopt},
      {256, 290, std::nullopt},
      {256, 289,
       "NOTIFIER_CONCURRENCY=256 needs 290 open descriptors, but this process may open only 289 "
       "(ulimit -n); lower NOTIFIER_CONCURRENCY or raise the limit"},
      {2, 35,
       "NOTIFIER_CONCURRENCY=2 needs 36 open descriptors, but this process may open only 35 "
       "(ulimit -n); lower NOTIFIER_CONCURRENCY or raise the limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::concurrencyShortfall(c.concurrency, c.limit), c.shortfall)
        << c.concurrency << " at " << c.limit;
  }
}

TEST(SettingsTest, MissingOrMalformedValuesNameTheVariableNotTheValue) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;  // nullopt: unset
  };
  // Many values sit just outside a limit: port 65536, concurrency 257, a lock wait of 86401. The
  // app ids fail on capitals, on one digit too few and on the prefix. The first bad IV has the
  // right 32 characters but they are not hex; the second is hex but has 31.
  const Case cases[] = {
      {"NOTIFIER_STATUS_HOST", std::nullopt},
      {"NOTIFIER_STATUS_HOST", ""},
      {"NOTIFIER_STATUS_HOST", "host/path"},
      {"NOTIFIER_STATUS_HOST", "user@host"},
      {"NOTIFIER_STATUS_HOST", "host:0"},
      {"NOTIFIER_STATUS_HOST", "host:65536"},
      {"NOTIFIER_STATUS_HOST", "host:"},
      {"NOTIFIER_STATUS_HOST", "http://host"},
      {"NOTIFIER_STATUS_HOST", "host\r\nX: y"},
      {"NOTIFIER_TOKEN_CACHE", "[::1"},
      {"NOTIFIER_TOKEN_CACHE", "[nothost]:1"},
      {"NOTIFIER_TOKEN_CACHE", "host:port"},
      {"NOTIFIER_APP_ID", std::nullopt},
      {"NOTIFIER_APP_ID", "wx0123456789ABCDEF"},
      {"NOTIFIER_APP_ID", "wx0123456789abcde"},
      {"NOTIFIER_APP_ID", "xx0123456789abcdef"},
      {"NOTIFIER_WECHAT_API", "http://api.weixin.qq.com"},
      {"NOTIFIER_WECHAT_API", "https://"},
      {"NOTIFIER_WECHAT_API", "https://host/path"},
      {"NOTIFIER_IDENTIFIER_IV", std::nullopt},
      {"NOTIFIER_IDENTIFIER_IV", "secretsecretsecretsecretsecret12"},
      {"NOTIFIER_IDENTIFIER_IV", "000102030405060708090a0b0c0d0e0"},
      {"NOTIFIER_STRICT_EXIT", "yes"},
      {"NOTIFIER_CONCURRENCY", "0"},
      {"NOTIFIER_CONCURRENCY", "257"},
      {"NOTIFIER_CONCURRENCY", "x"},
      {"NOTIFIER_RATE", "0"},
      {"NOTIFIER_RATE", "2.5"},
      {"NOTIFIER_METRICS_FILE", "/var/lib/prometheus/"},
      {"NOTIFIER_JOURNAL_KEEP_DAYS", "0"},
      {"NOTIFIER_JOURNAL_KEEP_DAYS", "36501"},
      {"NOTIFIER_JOURNAL_KEEP_DAYS", "7d"},
      {"NOTIFIER_RESPECT_LIMITS", "yes"},
      {"NOTIFIER_LOCK_WAIT", "86401"},
      {"NOTIFIER_LOCK_WAIT", "1h"},
  };
  for (const Case& c : cases) {
    Environment environment = kMinimal;
    // Erased first, so a case without a value leaves the variable unset, while an empty string
    // sets it to nothing. The two are different inputs.
    environment.erase(c.variable);
    if (c.value) environment[c.variable] = *c.value;
    const auto settings = loadSettings(lookupIn(environment));
    const std::string label = c.variable + "=" + c.value.value_or("(unset)");
    ASSERT_FALSE(settings.has_value()) << label;
    // The rest of the environment is valid, so the only fault must open the message.
    EXPECT_TRUE(settings.error().starts_with(c.variable)) << label << ": " << settings.error();
    // An IV pasted wrongly may be some other secret, so the message must not repeat it. The unset
    // case has no value to look for.
    if (c.variable == "NOTIFIER_IDENTIFIER_IV" && c.value) {
      EXPECT_EQ(settings.error().find(*c.value), std::string::npos) << settings.error();
    }
  }
}

TEST(SettingsTest, EveryFaultIsNamedInOnePassInTheOrderOfTheSettings) {
  Environment environment = kMinimal;
  environment.erase("NOTIFIER_APP_ID");
  environment["NOTIFIER_STATUS_HOST"] = "http://host";
  environment["NOTIFIER_CONCURRENCY"] = "0";
  environment["NOTIFIER_RESPECT_LIMITS"] = "yes";
  const auto settings = loadSettings(lookupIn(environment));
  ASSERT_FALSE(settings.has_value());
  // The order is that of the settings, not of the alphabet, which would put NOTIFIER_APP_ID first.
  // Loading goes on after a fault, so one attempt shows everything to correct.
  EXPECT_EQ(settings.error(),
            "NOTIFIER_STATUS_HOST must be a host name, optionally with :port; NOTIFIER_APP_ID is "
            "not set; NOTIFIER_CONCURRENCY must be a whole number from 1 to 256; "
            "NOTIFIER_RESPECT_LIMITS must be 1, 0 or unset");
}

TEST(SettingsTest, AWechatApiWithATrailingSlashNamesTheSameServer) {
  Environment environment = kMinimal;
  for (const std::string given : {"https://api.weixin.qq.com/", "https://localhost:8443/"}) {
    environment["NOTIFIER_WECHAT_API"] = given;
    const auto settings = loadSettings(lookupIn(environment));
    ASSERT_TRUE(settings.has_value()) << given << ": " << settings.error();
    // The base is stored without its slash, so paths can be added to it without doubling one.
    // Adding the slash back must give exactly what was set.
    EXPECT_EQ(settings->wechatAPIBase + "/", given);
  }
  // Only one slash is forgiven; a second makes the value invalid.
  environment["NOTIFIER_WECHAT_API"] = "https://host//";
  EXPECT_FALSE(loadSettings(lookupIn(environment)).has_value());
}

// An environment file leaves a variable set but empty to mean "not set": where unset has a
// default, empty gives it; where a value is required, empty is still missing.
TEST(SettingsTest, AnEmptyValueIsTheDefaultWhereUnsetHasOne) {
  Environment environment = kMinimal;
  for (const char* name :
       {"NOTIFIER_MESSAGE_FILE", "NOTIFIER_CONFIG_FILE", "NOTIFIER_TOKEN_CACHE",
        "NOTIFIER_WECHAT_API", "NOTIFIER_STRICT_EXIT", "NOTIFIER_CONCURRENCY", "NOTIFIER_RATE",
        "NOTIFIER_RESPECT_LIMITS", "NOTIFIER_JOURNAL_DIR", "NOTIFIER_METRICS_FILE",
        "NOTIFIER_IDENTIFIER_KEY", "NOTIFIER_JOURNAL_KEEP_DAYS", "NOTIFIER_LOCK_WAIT"}) {
    environment[name] = "";
  }
  const auto settings = loadSettings(lookupIn(environment));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Compared with a load where these variables are unset, so a changed default for a path or
  // server needs no change here.
  const auto defaults = loadSettings(lookupIn(kMinimal));
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(settings->messageFilePath, defaults->messageFilePath);
  EXPECT_EQ(settings->configFilePath, defaults->configFilePath);
  EXPECT_EQ(settings->tokenCacheServer.authority(), defaults->tokenCacheServer.authority());
  EXPECT_EQ(settings->wechatAPIBase, defaults->wechatAPIBase);
  EXPECT_EQ(settings->identifierCipher.keyText, "");
  EXPECT_FALSE(settings->strictExit);
  EXPECT_EQ(settings->concurrency, 1u);
  EXPECT_EQ(settings->rate, std::nullopt);
  EXPECT_FALSE(settings->respectLimits);
  EXPECT_EQ(settings->journalDirectory, std::nullopt);
  EXPECT_EQ(settings->metricsFile, std::nullopt);
  EXPECT_EQ(settings->journalKeepDays, std::nullopt);

  for (const char* required :
       {"NOTIFIER_STATUS_HOST", "NOTIFIER_APP_ID", "NOTIFIER_IDENTIFIER_IV"}) {
    // Only one required variable is emptied at a time, so its name must come first in the error.
    Environment missing = kMinimal;
    missing[required] = "";
    const auto refused = loadSettings(lookupIn(missing));
    ASSERT_FALSE(refused.has_value()) << required;
    EXPECT_TRUE(refused.error().starts_with(required)) << refused.error();
  }
}

TEST(SettingsTest, IdentifierCipherIsReadAloneAndAlikeForEveryCommand) {
  // Only the two cipher variables: nothing else is needed or looked at.
  Environment environment = {{"NOTIFIER_IDENTIFIER_IV", "000102030405060708090a0b0c0d0E0F"}};
  // A missing key is no error to this loader, while a missing IV is, as the end of the test shows.
  const auto unsetKey = notifier::loadIdentifierCipher(lookupIn(environment));
  ASSERT_TRUE(unsetKey.has_value()) << unsetKey.error();
  EXPECT_EQ(unsetKey->keyText, "");
  EXPECT_EQ(unsetKey->commonIV[14], 14);

  environment["NOTIFIER_IDENTIFIER_KEY"] = "any length";
  const auto badLength = notifier::loadIdentifierCipher(lookupIn(environment));
  ASSERT_TRUE(badLength.has_value()) << "the key's length is judged where it is used";
  EXPECT_EQ(badLength->keyText, "any length");

  // From a file instead (a systemd credential): its one line end dropped, never both settings.
  const TempDir dir;
  struct Case {
    std::string contents;
    std::string key;
  };
  // One line end is taken off, whether "\n" or "\r\n", and nothing else: " blanks kept \n\n" keeps
  // its blanks and its first newline. An empty file gives an empty key.
  for (const Case& c : {Case{"0123456789abcdef\n", "0123456789abcdef"},
                        Case{"0123456789abcdef\r\n", "0123456789abcdef"},
                        Case{" blanks kept \n\n", " blanks kept \n"}, Case{"", ""}}) {
    // Each pass writes the same file name again, so the key read must come from the newest
    // contents.
    Environment fromFile = {{"NOTIFIER_IDENTIFIER_IV", "000102030405060708090a0b0c0d0E0F"},
                            {"NOTIFIER_IDENTIFIER_KEY_FILE", dir.write("key", c.contents)}};
    const auto read = notifier::loadIdentifierCipher(lookupIn(fromFile));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->keyText, c.key);
  }
  // The environment still holds the key set above. The file exists and could be read, so the
  // refusal comes from both being set and not from a failed read.
  Environment both = environment;
  both["NOTIFIER_IDENTIFIER_KEY_FILE"] = dir.path("key");
  EXPECT_EQ(notifier::loadIdentifierCipher(lookupIn(both)).error(),
            "NOTIFIER_IDENTIFIER_KEY and NOTIFIER_IDENTIFIER_KEY_FILE are both set; set one");
  Environment missing = {{"NOTIFIER_IDENTIFIER_IV", "000102030405060708090a0b0c0d0E0F"},
                         {"NOTIFIER_IDENTIFIER_KEY_FILE", dir.path("missing")}};
  // The message gives the variable, the path and the system's own reason, so a wrong path can be
  // told from missing permission.
  EXPECT_EQ(notifier::loadIdentifierCipher(lookupIn(missing)).error(),
            "NOTIFIER_IDENTIFIER_KEY_FILE: cannot read " + dir.path("missing") +
                ": No such file or directory");
  // A directory exists, so it needs a check of its own: the message says what it is not, instead
  // of giving a read error.
  missing["NOTIFIER_IDENTIFIER_KEY_FILE"] = dir.path("");
  EXPECT_EQ(notifier::loadIdentifierCipher(lookupIn(missing)).error(),
            "NOTIFIER_IDENTIFIER_KEY_FILE: " + dir.path("") + " is not a regular file");

  // The key stays set, so the missing IV is the only fault and makes up the whole message.
  environment.erase("NOTIFIER_IDENTIFIER_IV");
  const auto noIV = notifier::loadIdentifierCipher(lookupIn(environment));
  ASSERT_FALSE(noIV.has_value());
  EXPECT_EQ(noIV.error(), "NOTIFIER_IDENTIFIER_IV is not set");
}

}  // namespace
