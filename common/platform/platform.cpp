// Machine facts from Linux: /proc for the program folder, the environment's
// locale for the list separator and the language identifier.
#include "common/platform/platform.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korval::platform {
namespace {

struct LocaleLanguage {
  const char* name;
  uint16_t languageId;
};

// Windows language identifiers of the locales that have one; ru_* and the
// bare language codes are handled apart.
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"ar_SA", 1025}, {"bg_BG", 1026}, {"ca_ES", 1027}, {"zh_TW", 1028}, {"cs_CZ", 1029},
    {"da_DK", 1030}, {"de_DE", 1031}, {"el_GR", 1032}, {"en_US", 1033}, {"fi_FI", 1035},
    {"fr_FR", 1036}, {"he_IL", 1037}, {"hu_HU", 1038}, {"is_IS", 1039}, {"it_IT", 1040},
    {"ja_JP", 1041}, {"ko_KR", 1042}, {"nl_NL", 1043}, {"nb_NO", 1044}, {"pl_PL", 1045},
    {"pt_BR", 1046}, {"ro_RO", 1048}, {"hr_HR", 1050}, {"sk_SK", 1051}, {"sq_AL", 1052},
    {"sv_SE", 1053}, {"th_TH", 1054}, {"tr_TR", 1055}, {"id_ID", 1057}, {"uk_UA", 1058},
    {"be_BY", 1059}, {"sl_SI", 1060}, {"et_EE", 1061}, {"lv_LV", 1062}, {"lt_LT", 1063},
    {"vi_VN", 1066}, {"zh_CN", 2052}, {"de_CH", 2055}, {"en_GB", 2057}, {"es_MX", 2058},
    {"fr_BE", 2060}, {"it_CH", 2064}, {"nl_BE", 2067}, {"pt_PT", 2070}, {"zh_HK", 3076},
    {"de_AT", 3079}, {"en_AU", 3081}, {"es_ES", 3082}, {"fr_CA", 3084}, {"zh_SG", 4100},
    {"en_CA", 4105}, {"fr_CH", 4108}, {"zh_MO", 5124}, {"en_NZ", 5129}, {"en_IE", 6153},
};

constexpr uint16_t kEnglishUs = 1033;

}  // namespace

std::string ProgramFolder() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    return "./";
  }
  const std::string exe(buffer, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

std::string SharedDataFolder() {
  return "/var/lib/KORVALdesk/";
}

char ListSeparatorFromLocale() {
  // A locale object of its own, so that the process locale stays as it was.
  locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (numeric == static_cast<locale_t>(0)) {
    return ',';
  }
  const char* point = nl_langinfo_l(RADIXCHAR, numeric);
  const bool comma = point != nullptr && std::strcmp(point, ",") == 0;
  freelocale(numeric);
  return comma ? ';' : ',';
}

uint16_t LanguageIdFromLocaleName(std::string_view localeName) {
  const std::string_view base = localeName.substr(0, localeName.find_first_of(".@"));
  if (base == "ru" || base.starts_with("ru_")) {
    return 1049;
  }
  for (const auto& entry : kLocaleLanguages) {
    if (base == entry.name) {
      return entry.languageId;
    }
  }
  return kEnglishUs;
}

uint16_t SystemLanguageId() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return LanguageIdFromLocaleName(value);
    }
  }
  return kEnglishUs;
}

}  // namespace korval::platform
