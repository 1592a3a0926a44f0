/*
 * Holds the fixed table of container services and answers lookups in it by key. The table is built
 * once, on the first call to persistentServices, and the lookups read that same copy:
 * GetPersistentService scans it, and the membership and category checks are thin layers over that
 * scan. namedVolumes works on a single entry and separates its Docker volumes from host paths. The
 * entries are plain data that the command builder turns into docker words, so the form of each
 * string, such as host port before container port, is what makes an entry work.
 */
#include "manager/apps/catalogue.h"

#include <algorithm>

namespace orvane::apps {

namespace {

// Categories.
constexpr const char* kAI = "IA & Analyse";
// paperless-ngx and bookstack repeat their host port inside an Env value: port "8892:8000" goes
// with the 8892 at the end of PAPERLESS_URL, and "8893:80" with the 8893 in APP_URL. Changing the
// published port means changing both strings.
constexpr const char* kDocs = "Productivite & Documents";
// The same pairing holds for jitsi (8895 in PUBLIC_URL) and rocketchat (3010 in ROOT_URL). element
// has no Volumes, so namedVolumes returns an empty list for it.
constexpr const char* kComms = "Communication & Collaboration";
// openemr shows both kinds of Env item: MYSQL_USER=openemr is passed as written, while
// MYSQL_ROOT_PASS, MYSQL_PASS and OE_PASS have no "=" and take generated values. It also publishes
// two ports, 8896 to the container's 80 and 8897 to its 443.
constexpr const char* kHealth = "Sante & Clinique";
// portainer and netdata mount host paths such as /var/run/docker.sock beside their own volumes.
// Those begin with "/", so namedVolumes leaves them out: of netdata's six mounts it returns
// netdata-config, netdata-lib and netdata-cache. The ":ro" at the end of a mount makes it
// read-only inside the container.
constexpr const char* kAdmin = "Monitoring & Administration";
// wireguard's port needs its "/udp" suffix, because Docker publishes TCP when no protocol is
// given, and SERVERPORT repeats the same 51820. In minio the console port appears twice: ":9001"
// in Command is the container side of "9101:9001", so the two must change together.
constexpr const char* kStorage = "Securite & Stockage";
// Only the number left of the colon has to be free on the host. etherpad's container port is 9001,
// as is that of minio's console, yet they do not collide because the host sides are 8202 and 9101.
constexpr const char* kOffice = "Bureautique";
// jupyterlab's ExtraArgs give "--user" and "root" as two items, since each item becomes one shell
// word; a single "--user root" would be quoted and reach docker as one argument. rstudio's
// "PASSWORD" is a whole variable name without a value, unlike "ROOT=TRUE" next to it.
constexpr const char* kScience = "Scientifique";
// minetest, like wireguard, publishes UDP. Host ports in this group are 8220, 25565, 30000 and
// 8222.
constexpr const char* kGames = "Jeux";

// An Env item without "=" is a password generated for this installation.
std::vector<PersistentService> buildCatalogue() {
  // Name is the lookup key and also the container's name, so it must be unique in the table. No
  // two entries share a host port or a named volume, so they do not compete for either; a new
  // entry has to keep to that. Lists left out of an entry stay empty and add no words to the
  // docker command. Designated initializers must follow the order in which the struct declares its
  // fields, or the table does not compile. The constants above supply the category text, so
  // entries of one group can't differ in spelling.
  return {
      // IA & Analyse
      {.Name = "open-webui",
       .Image = "ghcr.io/open-webui/open-webui:main",
       .Description = "Open WebUI - Interface IA therapeute",
       .Category = kAI,
       .Ports = {"3000:8080"},
       .Volumes = {"open-webui:/app/backend/data"},
       .Env = {"OLLAMA_BASE_URL=http://host.docker.internal:11434", "WEBUI_AUTH=true",
               "DEFAULT_LOCALE=fr"},
       .ExtraArgs = {"--add-host=host.docker.internal:host-gateway"}},
      {.Name = "quillon-ai",
       .Image = "quillon-ai",  // built on the workstation, in no registry
       .Description = "Quillon AI - Analyse avancee de documents",
       .Category = kAI,
       .Ports = {"8501:8501"},
       .Volumes = {"quillon-uploads:/app/data/uploads", "quillon-vectorstore:/app/data/vectorstore",
                   "quillon-exports:/app/data/exports"},
       .Env = {"OLLAMA_BASE_URL=http://host.docker.internal:11434", "QUILLON_MODEL=mistral-large",
               "QUILLON_EMBED_MODEL=nomic-embed-text"},
       .ExtraArgs = {"--add-host=host.docker.internal:host-gateway"}},
      {.Name = "whisper-asr",
       .Image = "fedirz/faster-whisper-server:latest-cuda",
       .Description = "Whisper ASR - Transcription audio via GPU",
       .Category = kAI,
       .Ports = {"9000:8000"},
       .Volumes = {"whisper-models:/root/.cache/huggingface"},
       .Env = {"WHISPER__MODEL=Systran/faster-whisper-large-v3", "WHISPER__INFERENCE_DEVICE=cuda"},
       .ExtraArgs = {"--gpus", "all", "--memory", "16g", "--memory-swap", "16g"}},
      {.Name = "searxng",
       .Image = "searxng/searxng:latest",
       .Description = "SearXNG - Moteur de recherche prive et metasearch",
       .Category = kAI,
       .Ports = {"8890:8080"},
       .Volumes = {"searxng-data:/etc/searxng"},
       .Env = {"SEARXNG_BASE_URL=http://localhost:8890"}},
      {.Name = "localai",
       .Image = "localai/localai:latest-aio-gpu-nvidia-cuda-12",
       .Description = "LocalAI - API compatible OpenAI locale avec GPU",
       .Category = kAI,
       .Ports = {"8891:8080"},
       .Volumes = {"localai-models:/models"},
       .Env = {"THREADS=4"},
       .ExtraArgs = {"--gpus", "all"}},

      // Productivite & Documents
      {.Name = "stirling-pdf",
       .Image = "stirlingtools/stirling-pdf:latest",
       .Description = "Stirling PDF - Outil PDF et OCR",
       .Category = kDocs,
       .Ports = {"8080:8080"},
       .Volumes = {"stirling-data:/usr/share/tessdata", "stirling-config:/configs",
                   "stirling-logs:/logs"},
       .Env = {"DOCKER_ENABLE_SECURITY=false", "LANGS=fr_FR",
               "INSTALL_BOOK_AND_ADVANCED_HTML_OPS=true"}},
      {.Name = "obsidian",
       .Image = "lscr.io/linuxserver/obsidian:latest",
       .Description = "Obsidian - Prise de notes et base de connaissances",
       .Category = kDocs,
       .Ports = {"8445:3001"},
       .Volumes = {"obsidian-config:/config"},
       .Env = {"PUID=1000", "PGID=1000", "TZ=America/Montreal"}},
      {.Name = "paperless-ngx",
       .Image = "ghcr.io/paperless-ngx/paperless-ngx:latest",
       .Description = "Paperless-ngx - Gestion electronique de documents avec OCR",
       .Category = kDocs,
       .Ports = {"8892:8000"},
       .Volumes = {"paperless-data:/usr/src/paperless/data",
                   "paperless-media:/usr/src/paperless/media",
                   "paperless-consume:/usr/src/paperless/consume"},
       .Env = {"PAPERLESS_OCR_LANGUAGE=fra", "PAPERLESS_TIME_ZONE=America/Montreal",
               "PAPERLESS_URL=http://localhost:8892"}},
      {.Name = "bookstack",
       .Image = "lscr.io/linuxserver/bookstack:latest",
       .Description = "BookStack - Wiki et plateforme de documentation",
       .Category = kDocs,
       .Ports = {"8893:80"},
       .Volumes = {"bookstack-config:/config"},
       .Env = {"PUID=1000", "PGID=1000", "TZ=America/Montreal", "APP_URL=http://localhost:8893",
               "DB_HOST=bookstack-db", "DB_DATABASE=bookstackapp", "DB_USERNAME=bookstack",
               "DB_PASSWORD"}},
      {.Name = "collabora",
       .Image = "collabora/code:latest",
       .Description = "Collabora Online - Suite bureautique collaborative",
       .Category = kDocs,
       .Ports = {"9980:9980"},
       .Env = {"extra_params=--o:ssl.enable=false", "dictionaries=fr_FR"}},

      // Communication & Collaboration
      {.Name = "element",
       .Image = "vectorim/element-web:latest",
       .Description = "Element - Messagerie securisee (client Matrix)",
       .Category = kComms,
       .Ports = {"8894:80"}},
      {.Name = "jitsi",
       .Image = "jitsi/web:stable",
       .Description = "Jitsi Meet - Visioconference securisee",
       .Category = kComms,
       .Ports = {"8895:80"},
       .Volumes = {"jitsi-config:/config"},
       .Env = {"TZ=America/Montreal", "PUBLIC_URL=http://localhost:8895"}},
      {.Name = "rocketchat",
       .Image = "rocket.chat:latest",
       .Description = "Rocket.Chat - Messagerie d'equipe",
       .Category = kComms,
       .Ports = {"3010:3000"},
       .Volumes = {"rocketchat-uploads:/app/uploads"},
       .Env = {"MONGO_URL=mongodb://rocketchat-db:27017/rocketchat",
               "ROOT_URL=http://localhost:3010"}},

      // Sante & Clinique
      {.Name = "openemr",
       .Image = "openemr/openemr:7.0.2",
       .Description = "OpenEMR - Dossier medical electronique",
       .Category = kHealth,
       .Ports = {"8896:80", "8897:443"},
       .Volumes = {"openemr-sites:/var/www/localhost/htdocs/openemr/sites",
                   "openemr-logs:/var/log"},
       .Env = {"MYSQL_ROOT_PASS", "MYSQL_USER=openemr", "MYSQL_PASS", "OE_USER=admin", "OE_PASS"}},
      {.Name = "orthanc",
       .Image = "orthancteam/orthanc:latest",
       .Description = "Orthanc - Serveur DICOM pour imagerie medicale",
       .Category = kHealth,
       .Ports = {"8042:8042", "4242:4242"},
       .Volumes = {"orthanc-db:/var/lib/orthanc/db"}},

      // Monitoring & Administration
      {.Name = "portainer",
       .Image = "portainer/portainer-ce:latest",
       .Description = "Portainer - Gestion Docker visuelle",
       .Category = kAdmin,
       .Ports = {"9443:9443"},
       .Volumes = {"/var/run/docker.sock:/var/run/docker.sock", "portainer-data:/data"}},
      {.Name = "uptime-kuma",
       .Image = "louislam/uptime-kuma:latest",
       .Description = "Uptime Kuma - Monitoring de disponibilite des services",
       .Category = kAdmin,
       .Ports = {"3001:3001"},
       .Volumes = {"uptime-kuma-data:/app/data"}},
      {.Name = "grafana",
       .Image = "grafana/grafana-oss:latest",
       .Description = "Grafana - Tableaux de bord et visualisation de donnees",
       .Category = kAdmin,
       .Ports = {"3200:3000"},
       .Volumes = {"grafana-data:/var/lib/grafana"},
       .Env = {"GF_SECURITY_ADMIN_PASSWORD"}},
      {.Name = "netdata",
       .Image = "netdata/netdata:latest",
       .Description = "Netdata - Monitoring systeme temps reel",
       .Category = kAdmin,
       .Ports = {"19999:19999"},
       .Volumes = {"/proc:/host/proc:ro", "/sys:/host/sys:ro",
                   "/var/run/docker.sock:/var/run/docker.sock:ro", "netdata-config:/etc/netdata",
                   "netdata-lib:/var/lib/netdata", "netdata-cache:/var/cache/netdata"},
       .ExtraArgs = {"--cap-add", "SYS_PTRACE", "--security-opt", "apparmor=unconfined"}},

      // Securite & Stockage
      {.Name = "wireguard",
       .Image = "lscr.io/linuxserver/wireguard:latest",
       .Description = "WireGuard VPN - Serveur VPN rapide et securise",
       .Category = kStorage,
       .Ports = {"51820:51820/udp"},
       .Volumes = {"wireguard-config:/config", "/lib/modules:/lib/modules:ro"},
       .Env = {"PUID=1000", "PGID=1000", "TZ=America/Montreal", "SERVERURL=auto",
               "SERVERPORT=51820", "PEERS=3", "PEERDNS=auto", "INTERNAL_SUBNET=10.13.13.0",
               "ALLOWEDIPS=0.0.0.0/0"},
       .ExtraArgs = {"--cap-add=NET_ADMIN", "--cap-add=SYS_MODULE",
                     "--sysctl=net.ipv4.conf.all.src_valid_mark=1"}},
      {.Name = "vaultwarden",
       .Image = "vaultwarden/server:latest",
       .Description = "Vaultwarden - Gestionnaire de mots de passe (Bitwarden)",
       .Category = kStorage,
       .Ports = {"8898:80"},
       .Volumes = {"vaultwarden-data:/data"}},
      {.Name = "nextcloud",
       .Image = "nextcloud:latest",
       .Description = "Nextcloud - Cloud prive avec partage de fichiers",
       .Category = kStorage,
       .Ports = {"8899:80"},
       .Volumes = {"nextcloud-html:/var/www/html", "nextcloud-data:/var/www/html/data"},
       .Env = {"NEXTCLOUD_ADMIN_USER=admin", "NEXTCLOUD_ADMIN_PASSWORD"}},
      {.Name = "syncthing",
       .Image = "lscr.io/linuxserver/syncthing:latest",
       .Description = "Syncthing - Synchronisation de fichiers P2P",
       .Category = kStorage,
       .Ports = {"8384:8384", "22000:22000"},
       .Volumes = {"syncthing-config:/config", "syncthing-data:/data"},
       .Env = {"PUID=1000", "PGID=1000", "TZ=America/Montreal"}},
      {.Name = "minio",
       .Image = "minio/minio:latest",
       .Description = "MinIO - Stockage objet compatible S3",
       .Category = kStorage,
       .Ports = {"9100:9000", "9101:9001"},
       .Volumes = {"minio-data:/data"},
       .Env = {"MINIO_ROOT_USER=minioadmin", "MINIO_ROOT_PASSWORD"},
       // The server's own start command, console on container port 9001.
       .Command = {"minio", "server", "/data", "--console-address", ":9001"}},

      // Bureautique
      {.Name = "onlyoffice",
       .Image = "onlyoffice/documentserver:latest",
       .Description = "OnlyOffice - Suite bureautique en ligne",
       .Category = kOffice,
       // Not 8200: the documentation site, which the installer always
       // deploys, holds it.
       .Ports = {"8204:80"},
       .Volumes = {"onlyoffice-data:/var/www/onlyoffice/Data",
                   "onlyoffice-logs:/var/log/onlyoffice"},
       .Env = {"JWT_ENABLED=false"}},
      {.Name = "drawio",
       .Image = "jgraph/drawio:latest",
       .Description = "Draw.io - Editeur de diagrammes et schemas",
       .Category = kOffice,
       .Ports = {"8201:8080"}},
      {.Name = "etherpad",
       .Image = "etherpad/etherpad:latest",
       .Description = "Etherpad - Editeur de texte collaboratif temps reel",
       .Category = kOffice,
       .Ports = {"8202:9001"},
       .Volumes = {"etherpad-data:/opt/etherpad-lite/var"},
       .Env = {"DEFAULT_PAD_TEXT=Bienvenue sur Etherpad"}},
      {.Name = "flatnotes",
       .Image = "dullage/flatnotes:latest",
       .Description = "Flatnotes - Prise de notes simple en Markdown",
       .Category = kOffice,
       .Ports = {"8203:8080"},
       .Volumes = {"flatnotes-data:/data"},
       .Env = {"PUID=1000", "PGID=1000"}},

      // Scientifique
      {.Name = "jupyterlab",
       .Image = "quay.io/jupyter/scipy-notebook:latest",
       .Description = "JupyterLab - Notebooks scientifiques Python",
       .Category = kScience,
       .Ports = {"8210:8888"},
       .Volumes = {"jupyter-work:/home/jovyan/work"},
       .Env = {"JUPYTER_ENABLE_LAB=yes", "GRANT_SUDO=yes"},
       .ExtraArgs = {"--user", "root"}},
      {.Name = "rstudio",
       .Image = "rocker/rstudio:latest",
       .Description = "RStudio Server - IDE pour le langage R",
       .Category = kScience,
       .Ports = {"8211:8787"},
       .Volumes = {"rstudio-home:/home/rstudio"},
       .Env = {"PASSWORD", "ROOT=TRUE"}},
      {.Name = "octave",
       .Image = "gnuoctave/octave:latest",
       .Description = "GNU Octave - Calcul numerique (compatible MATLAB)",
       .Category = kScience,
       .Ports = {"8212:8080"},
       .Volumes = {"octave-work:/work"}},
      {.Name = "label-studio",
       .Image = "heartexlabs/label-studio:latest",
       .Description = "Label Studio - Annotation de donnees pour ML/IA",
       .Category = kScience,
       .Ports = {"8213:8080"},
       .Volumes = {"label-studio-data:/label-studio/data"},
       .Env = {"LABEL_STUDIO_LOCAL_FILES_SERVING_ENABLED=true"}},

      // Jeux
      {.Name = "retroarch-web",
       .Image = "inglebard/retroarch-web:latest",
       .Description = "RetroArch Web - Emulateur retro multi-plateforme",
       .Category = kGames,
       .Ports = {"8220:80"},
       .Volumes = {"retroarch-roms:/roms"}},
      {.Name = "minecraft-server",
       .Image = "itzg/minecraft-server:latest",
       .Description = "Minecraft Server - Serveur de jeu Minecraft",
       .Category = kGames,
       .Ports = {"25565:25565"},
       .Volumes = {"minecraft-data:/data"},
       .Env = {"EULA=TRUE", "TYPE=VANILLA", "MEMORY=2G"}},
      {.Name = "minetest",
       .Image = "lscr.io/linuxserver/minetest:latest",
       .Description = "Minetest - Jeu sandbox voxel open source",
       .Category = kGames,
       .Ports = {"30000:30000/udp"},
       .Volumes = {"minetest-config:/config/.minetest"},
       .Env = {"PUID=1000", "PGID=1000", "TZ=America/Montreal"}},
      {.Name = "kiwix",
       .Image = "ghcr.io/kiwix/kiwix-serve:latest",
       .Description = "Kiwix - Wikipedia et contenus educatifs hors ligne",
       .Category = kGames,
       .Ports = {"8222:8080"},
       .Volumes = {"kiwix-data:/data"}},
  };
}

}  // namespace

// The first call builds the table and later calls return the same vector. C++ guarantees that a
// local static is initialised once even when several threads arrive together, so the first use
// needs no special care. Nothing changes the vector afterwards, which keeps references and
// pointers into it valid.
const std::vector<PersistentService>& persistentServices() {
  static const std::vector<PersistentService> catalogue = buildCatalogue();
  return catalogue;
}

// Compares the whole key, case included: "grafana" finds an entry, while "Grafana" finds none and
// gives null. The pointer leads into the shared table, so callers must check it and must not
// delete it.
const PersistentService* GetPersistentService(std::string_view name) {
  const auto& all = persistentServices();
  // A linear scan is enough for a table this small; it stops at the first match, so a repeated key
  // would hide the later entry.
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.Name == name; });
  return it == all.end() ? nullptr : &*it;
}

// Does the full lookup and drops the entry; code that also needs the entry can call
// GetPersistentService once and test for null.
bool IsPersistentService(std::string_view name) {
  return GetPersistentService(name) != nullptr;
}

// Since every entry has a category, an empty result can only mean an unknown key. "minio" gives
// "Securite & Stockage".
std::string GetServiceCategory(std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  return s == nullptr ? std::string() : s->Category;
}

std::vector<std::string> namedVolumes(const PersistentService& s) {
  std::vector<std::string> names;
  // Keeps the entry's order and does not remove repeats.
  for (const auto& v : s.Volumes) {
    // The source is the text before the first colon, so a further ":ro" does not matter:
    // "/proc:/host/proc:ro" gives "/proc". Without any colon, find returns npos and the whole text
    // is taken.
    const std::string source = v.substr(0, v.find(':'));
    // For portainer, "/var/run/docker.sock" is dropped and "portainer-data" kept. The empty test
    // comes first because front() on an empty string is undefined.
    if (!source.empty() && source.front() != '/') names.push_back(source);
  }
  return names;
}

}  // namespace orvane::apps
