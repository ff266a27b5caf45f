// The shell's whole behaviour: one script, run once per page load. Sections: constants,
// texts, pure helpers (loadable by node for the unit tests), state, storage, API client,
// host bridge, event stream, language, home, device view, security check sheet, the
// pairing page (frame, QR reading, local network, accountless, wiring, account pane),
// the settings sheet, and start-up.
'use strict';

// ---------------------------------------------------------------- constants

const WALLPAPERS = ['cobalt', 'obsidian', 'aurora', 'iris', 'sunset', 'glacier'];
const WARN_AFTER = 3;
const RETRY_FAST_MS = 800;
const RETRY_SLOW_MS = 5000;
const LOAD_MS = 15000;
const REFRESH_LIMIT_MS = 25000;
const REFRESH_RESULT_MS = 2200;
const ROUTE_RECHECK_MS = 500;
const LAN_DISCOVER_MS = 5000;
const STREAM_REOPEN_MS = 1500;
const INFO_LIMIT = 80;
const PULL_DISTANCE = 56;
const SETTLE_MS = 5000;
const COPY_FEEDBACK_MS = 1500;
// The only outside pages a phone page may ask the shell to open.
const SITE_URL = 'https://pelmora.app/';
const SOURCE_URL = 'https://github.com/pelmora/pelmora';
const OUTSIDE_URLS = [SITE_URL, SOURCE_URL];
const FORWARDED_TYPES = ['screen', 'pair', 'plain', 'remote_keyboard', 'haptic', 'native_keyboard', 'status_bar'];

// ---------------------------------------------------------------- texts

const TEXTS = {
  en: {
    app: 'Pelmora',
    phoneFrameTitle: 'Android device screen',
    settings: 'Settings',
    back: 'Back',
    close: 'Close',
    done: 'Done',
    cancel: 'Cancel',
    retry: 'Try again',
    copy: 'Copy',
    copied: 'Copied',
    copyFailed: 'Copy failed',
    auto: 'Follow system',
    language: 'Language',
    langFoot: 'Syncs across the menu bar, device list, and remote screen controls.',

    phonesTitle: 'My devices',
    addDevice: 'Add device',
    emptyTitle: 'No devices yet',
    emptyBody: 'Install Pelmora on your Android device and turn on Remote, then add it here.',
    devicesSummary: ({ online, total }) =>
      online === total ? total + ' ' + (total === 1 ? 'device' : 'devices') + ' online' : online + ' of ' + total + ' online',
    discoveredTitle: 'Discovered Android devices',
    newlyFound: 'Newly found',
    lastOnline: 'Previously online',
    lastSignedIn: 'Previously signed in',
    refreshDevices: 'Refresh devices',
    pullToRefresh: 'Release to refresh',
    refreshingDevices: 'Refreshing…',
    refreshedDevices: 'Updated',
    refreshDevicesFailed: 'Could not refresh',
    refreshSyncTimeout: 'Sync timed out. Try again.',
    connect: 'Connect',
    online: 'Online',
    routes: {
      accountless: 'Duvurad (no sign-in)',
      lan: 'Same Wi‑Fi',
      direct: 'Via Tailscale · direct',
      derp: 'Via Tailscale · relay',
      peerRelay: 'Via Tailscale · relay',
    },
    offline: 'Offline',
    offlineHint: 'Remote is off or device is offline',
    last: 'Last used',
    accountlessTitle: 'Duvurad (no sign-in)',
    accountlessRelayHint: 'Check that Duvurad is enabled on the Android device and both devices can reach the public relay.',
    dialing: ({ name }) => 'Connecting to ' + name,
    dialFailed: ({ name }) => "Can't reach " + name + ' yet',
    attempt: ({ n }) => (n > 1 ? 'Attempt ' + n : ''),
    autoRetry: 'Retrying automatically',
    why1: "Is Remote turned on in the Android device's Home screen?",
    why2: 'Is the Android device online?',
    why3: 'Is it signed in to the same Tailscale account?',
    whyLan: 'Are both devices on the same Wi-Fi, with Local network enabled on the Android device?',
    backToList: 'Back to device list',
    pinAlertBar: 'Security check',
    pinAlertTitle: ({ name }) => name + "'s verification code changed",
    pinAlertDesc: 'Pelmora blocked this connection and sent no data. This happens after reinstalling the app on the Android device, or if another device answered at this address.',
    pinCompareTitle: 'Verification codes',
    pinOldLabel: 'Previously trusted',
    pinNewLabel: 'Received just now',
    pinCheckHint: 'On your Android device, open Pelmora › Settings › About › Advanced and confirm that the verification code matches the new code above.',
    pinKeepBlocked: 'Keep blocked and go back',
    pinTrustNew: 'I verified it — trust the new code and connect',
    pinTrustConfirm: ({ code }) =>
      'Confirm that your Android device shows verification code ' + code + '? Updating trust requires pairing again with a new code.',
    pinFirstTitle: ({ name }) => 'Verify ' + name + "'s verification code",
    pinFirstDesc: 'This is your first connection to this Android device. To prevent hijacking, Pelmora has not loaded its page or sent any data yet.',
    pinFirstHint: 'On your Android device, open Pelmora › Add a device (or Settings › About › Advanced) and confirm that the verification code matches.',
    pinFirstCancel: 'Cancel and go back',
    pinFirstTrust: 'I verified it — trust and connect',
    pinChanged: "This Android device's verification code changed; connection blocked and nothing was sent.",

    pairNearbyTitle: 'Local network',
    pairNearbyHint: 'Both devices are on the same Wi-Fi',
    pairCrossGroup: 'Across networks',
    pairCatTitle: 'Duvurad (no sign-in)',
    pairCatHint: 'Pair across networks with an invitation',
    pairAccountTitle: 'Tailscale account',
    pairAccountHint: 'Sign in to the same account on both devices',
    pairChoiceFoot: 'Open Pelmora › Add a device on your Android device and choose the same method.',
    pairSignedInBadge: 'Signed in',
    pairMethodTabs: 'Pairing method',
    pairCatPaste: 'Paste invitation',
    pairCatInvite: 'Duvurad invitation',
    pairCatPasteHint: 'Paste the full invitation from the Android device.',
    pairCatCodeInvalid: 'Paste the full invitation code.',
    pairCatConnectingTitle: 'Connecting',
    pairCatConnecting: 'Contacting the Android device…',
    pairCatWaitingTitle: 'Confirm pairing',
    pairCatVerifyCode: 'Verification code',
    pairCatWaiting: 'Check that the codes match, then tap Codes match, allow pairing on Android.',
    pairCatWaitBadge: 'Waiting for Android approval',
    pairCatRetry: 'Try again',
    pairCatFailedTitle: 'Pairing incomplete',
    pairCatInvalid: 'The invitation is invalid, expired or canceled. Create a new one on Android.',
    pairCatMismatch: 'Device verification failed. Check that the invitation came from the intended Android device.',
    pairCatFailed: 'Pairing could not be completed. Try again.',
    pairAccountReady: 'On Android, turn on remote control and sign in to the same Tailscale account. The device will appear in My devices.',
    pairAccountSetupTitle: 'Sign in to Tailscale',
    pairAccountSignedTitle: 'Connected to Tailscale',
    pairAccountDone: 'Back to My devices',
    pairScanHelp: 'Scan or choose the pairing QR code on Android',
    pairScanFootLan: 'Make sure both devices are on the same Wi-Fi with Local network enabled on Android.',
    pairScanFootCat: 'After scanning, confirm the verification code on your Android device.',
    lanScan: 'Scan QR code',
    lanCamera: 'Open camera',
    lanImage: 'Choose a QR image',
    lanCameraOpening: 'Opening camera…',
    lanImageReading: 'Reading QR code image…',
    lanCameraDenied: 'Allow Pelmora in macOS System Settings under Privacy & Security → Camera.',
    lanCameraOff: 'The camera is unavailable. You can also choose a QR image.',
    lanQrInvalid: 'Could not read a pairing QR code. Try again.',
    lanPairing: 'Verifying and pairing with the Android device…',
    lanPairFailed: 'Pairing failed. Check that both devices are on the same Wi-Fi and scan the latest QR code on Android.',
    pairCodeEntry: 'Enter pairing code',
    pairCode: '6-digit pairing code',
    pairCodeHint: 'Enter the 6 digits shown on Android',
    pairSubmit: 'Pair',
    pairVerifyTitle: 'Verify device',
    pairVerifyLabel: 'Verification code',
    pairChecking: 'Reading the device verification code…',
    pairVerifyHelp: 'Check that this verification code matches the one shown on Android.',
    pairCodesMatch: 'Codes match, pair',
    pairCodesDiffer: 'Go back',
    pairPhone: 'Choose Android device',
    pairFinding: 'Looking for nearby Android devices…',
    pairNoPhones: 'No devices found. Check that both are on the same Wi-Fi and local access is on in Android.',
    pairRetrySearch: 'Search again',
    pairKeyMismatch: 'The device verification code changed. Go back and check it again.',
    pairPhoneMissing: 'The selected device is unavailable. Check Wi-Fi and local access on Android.',
    pairCodeFailed: 'Pairing failed. Check that the code on Android is still valid.',
    tailStarting: 'Connecting',
    tailStartingDetail: 'Connecting to Tailscale…',
    tailStartingHint: ({ seconds }) => 'Waiting for ' + seconds + 's. Check this device’s internet connection.',
    tailSignedOut: 'Not signed in',
    tailWaiting: 'Waiting for authorization',
    tailFailed: 'Connection failed',
    tailApproval: 'Device approval pending',
    tailApprovalDetail: 'Ask your Tailscale network administrator to approve this controller. The device list updates automatically after approval.',
    tailSetup: 'Sign in to the same Tailscale account on both devices and turn on remote control on Android.',
    signinOpen: 'Sign in to Tailscale',
    signinWait: 'Waiting for authorization in your browser. Return to Pelmora when it finishes.',
    errorTitle: 'Tailscale could not start',

    groupAccount: 'Account & security',
    groupGeneral: 'General',
    securityTitle: 'Security & trusted devices',
    shortcutsTitle: 'Controls & shortcuts',
    signOut: 'Sign out',
    signOutAsk: 'Sign out of Tailscale? This device clears its local identity, trusted verification codes and pairing tokens so you can sign in with another account.',
    signedIn: ({ name }) => (name ? 'Signed in · ' + name : 'Signed in'),
    updateCheck: 'Check for updates',
    updateAuto: 'Automatically check for updates',
    updateLater: 'Later',
    updateClose: 'Close',
    updateAvailable: ({ version }) => 'Version ' + version + ' available',
    updateTitle: ({ version }) => 'Pelmora ' + version + ' is available',
    updateChecking: 'Checking…',
    updateCurrent: 'You’re up to date',
    updateNoRelease: 'No stable release yet',
    updateNoAsset: 'The new release has no package for this device',
    updateUnsupported: 'Updates are unavailable in this build',
    updateNetwork: 'Could not reach GitHub. Tap to retry.',
    updateInvalid: 'Invalid release information. Tap to retry.',
    updateDownload: 'Download update',
    updateRetry: 'Retry download',
    updateCancel: 'Cancel download',
    updateDownloading: ({ percent, attempt }) => 'Downloading ' + percent + '%' + (attempt > 1 ? ' · Attempt ' + attempt : ''),
    updateDownloadFailed: 'Download failed. Check your connection and available space, then try again.',
    updateIntegrity: 'Could not verify the package. Download it again.',
    updateInvalidApk: 'The APK does not match the installed app’s package, signing key or version, or is incompatible with this device.',
    updateInvalidPublisher: 'The package signature does not match the installed app’s publisher.',
    updatePermission: 'Allow this app to install unknown apps, then return and choose Install update.',
    updateOpenFailed: 'Could not open the package. If the file was removed, download it again.',
    updateReady: 'Downloaded and verified.',
    updateVerifying: 'Verifying package…',
    updateInstall: 'Install update',
    updateOpen: 'Open disk image',
    updateFolder: 'Show download',
    updateShare: 'Share package',
    updateMac: 'Open the disk image, quit Pelmora, then drag the new app to Applications and replace the existing copy.',
    updateWindows: 'Choose Install update to close Pelmora and continue in the installer.',
    updateLinux: 'Extract the downloaded archive and run the install.sh script inside.',
    updateIOS: 'Save the IPA to Files, then use SideStore or AltStore to sign and install the update.',
    aboutTitle: 'About',
    aboutTagline: 'Secure remote access to your Android device',
    aboutVersion: ({ version }) => (version ? 'Version ' + version : ''),
    aboutThisDevice: 'This controller',
    aboutDeviceName: 'Name',
    aboutDeviceModel: 'Model',
    aboutDeviceOs: 'System',
    website: 'Website',
    sourceCode: 'Source code',
    privacyTitle: 'Privacy policy',
    licensesTitle: 'Open-source licenses',
    licensesEmpty: 'Open-source license notices are bundled with the app.',
    licensesFoot: 'Pelmora is built with these open-source components.',
    secPostureTitle: 'Client security',
    secTransportLabel: 'Transport',
    secTransportVal: 'Encrypted local and Tailscale connections',
    secTransportHint: 'A reachable local network takes priority. Away from it, use Duvurad after pairing with an invitation, or sign in with the same Tailscale account on both devices.',
    secPinLabel: 'Identity check',
    secPinVal: 'A verification code for each Android device',
    secPinHint: 'You check the verification code before the first connection, and pairing is bound to it. If it changes unexpectedly, Pelmora blocks the connection before sending any data and asks you to check again.',
    secStorageLabel: 'Local credentials',
    secStorageVal: 'Encrypted on this device',
    secStorageHint: 'Pairing tokens and trust records stay only on this device and are wiped when you remove trust or sign out of Tailscale.',
    secPinsTitle: 'Trusted Android devices',
    secPinsCount: ({ n }) => String(n),
    secPinsNone: 'None',
    secPinsEmpty: 'No trusted Android devices yet. A device is listed here after you check its verification code and trust it.',
    secPinsFoot: 'Removing trust clears the saved verification code and pairing token for that Android device.',
    removeTrust: 'Remove trust',
    removeTrustAsk: ({ name }) => 'Remove trust for "' + name + '"? Next time you\'ll check its verification code again and pair again.',
    scTouchTitle: 'Mouse & trackpad',
    scRightClick: 'Right-click / mouse Back button',
    scBack: 'Back',
    scWheel: 'Scroll wheel / two-finger scroll',
    scScroll: 'Scroll',
    scPinch: 'Ctrl + scroll',
    scZoom: 'Pinch zoom',
    scKeysTitle: 'Keyboard shortcuts',
    scPin: 'Keep window on top',
    scSwitch: 'Switch Android device',
    scSettings: 'Settings',
    scReload: 'Reload',
    scClipboard: 'Copy / Paste / Select all (on Android device)',
    scFoot: 'While controlling an Android device, click the latency pill at the bottom-left to jump straight to connection diagnostics.',
    privIntro: 'Pelmora lets your own devices control your Android device. Here is what stays local, where traffic goes, and who can see it.',
    priv1Title: 'Account and data collection',
    priv1Body: 'Local network and Duvurad work without an account. The Tailscale method uses the same account on both devices. Pelmora does not collect your screen, input or personal data.',
    priv2Title: 'End-to-end encrypted between your devices',
    priv2Body: 'Screen video and input are end-to-end encrypted between the Android device and the paired controller.',
    priv3Title: 'External network services used',
    priv3Body: 'Cross-network connections use Tailscale services or a public relay to help devices find each other. These services process network addresses. To set up a direct connection, public STUN servers (Bilibili, Cloudflare and Google) are asked for public addresses; they never see the screen or input. GitHub serves release information and update packages. You can turn off automatic checks in About.',
    priv4Title: 'Stored on this device',
    priv4Body: 'Tailscale sign-in state, trusted verification codes and pairing tokens are encrypted on this device and deleted as soon as you remove trust or sign out of Tailscale.',
  },
};

TEXTS['zh-CN'] = {
  app: 'Pelmora',
  phoneFrameTitle: 'Android 设备屏幕',
  settings: '设置',
  back: '返回',
  close: '关闭',
  done: '完成',
  cancel: '取消',
  retry: '重试',
  copy: '复制',
  copied: '已复制',
  copyFailed: '复制失败',
  auto: '跟随系统',
  language: '语言',
  langFoot: '菜单栏、设备列表和远程屏幕控件将同步使用此语言。',

  phonesTitle: '我的设备',
  addDevice: '添加设备',
  emptyTitle: '还没有设备',
  emptyBody: '在 Android 设备上安装 Pelmora 并打开远程控制，然后在这里添加它。',
  devicesSummary: ({ online, total }) =>
    online === total ? total + ' 台设备在线' : online + ' 台在线，共 ' + total + ' 台',
  discoveredTitle: '发现的 Android 设备',
  newlyFound: '新发现',
  lastOnline: '之前在线',
  lastSignedIn: '之前已登录',
  refreshDevices: '刷新设备',
  pullToRefresh: '松开即可刷新',
  refreshingDevices: '正在刷新…',
  refreshedDevices: '已更新',
  refreshDevicesFailed: '无法刷新',
  refreshSyncTimeout: '同步超时，请重试。',
  connect: '连接',
  online: '在线',
  routes: {
    accountless: 'Duvurad（免登录）',
    lan: '同一 Wi‑Fi',
    direct: '通过 Tailscale · 直连',
    derp: '通过 Tailscale · 中继',
    peerRelay: '通过 Tailscale · 中继',
  },
  offline: '离线',
  offlineHint: '远程控制已关闭或设备离线',
  last: '上次使用',
  accountlessTitle: 'Duvurad（免登录）',
  accountlessRelayHint: '请确认 Android 设备已启用 Duvurad，并且两台设备都能访问公共中继。',
  dialing: ({ name }) => '正在连接 ' + name,
  dialFailed: ({ name }) => '暂时无法连接 ' + name,
  attempt: ({ n }) => (n > 1 ? '第 ' + n + ' 次尝试' : ''),
  autoRetry: '正在自动重试',
  why1: 'Android 设备的主屏幕上是否已打开远程控制？',
  why2: 'Android 设备是否在线？',
  why3: '是否登录了同一个 Tailscale 账户？',
  whyLan: '两台设备是否连接同一 Wi-Fi，并且 Android 设备已开启本地网络？',
  backToList: '返回设备列表',
  pinAlertBar: '安全检查',
  pinAlertTitle: ({ name }) => name + ' 的验证码已更改',
  pinAlertDesc: 'Pelmora 已阻止此连接，没有发送任何数据。重新安装 Android 设备上的应用后，或有其他设备在此地址应答时，会出现这种情况。',
  pinCompareTitle: '验证码',
  pinOldLabel: '之前信任的',
  pinNewLabel: '刚刚收到的',
  pinCheckHint: '在 Android 设备上打开 Pelmora › 设置 › 关于 › 高级，确认验证码与上方的新验证码一致。',
  pinKeepBlocked: '保持阻止并返回',
  pinTrustNew: '我已核对 — 信任新验证码并连接',
  pinTrustConfirm: ({ code }) => '确认 Android 设备显示的验证码是 ' + code + '？更新信任后需要用新的验证码重新配对。',
  pinFirstTitle: ({ name }) => '核对 ' + name + ' 的验证码',
  pinFirstDesc: '这是你第一次连接这台 Android 设备。为防止劫持，Pelmora 尚未加载它的页面，也没有发送任何数据。',
  pinFirstHint: '在 Android 设备上打开 Pelmora › 添加设备（或 设置 › 关于 › 高级），确认验证码一致。',
  pinFirstCancel: '取消并返回',
  pinFirstTrust: '我已核对 — 信任并连接',
  pinChanged: '这台 Android 设备的验证码已更改；连接已被阻止，没有发送任何数据。',

  pairNearbyTitle: '本地网络',
  pairNearbyHint: '两台设备连接同一 Wi-Fi',
  pairCrossGroup: '跨网络',
  pairCatTitle: 'Duvurad（免登录）',
  pairCatHint: '通过邀请跨网络配对',
  pairAccountTitle: 'Tailscale 账户',
  pairAccountHint: '在两台设备上登录同一账户',
  pairChoiceFoot: '在 Android 设备上打开 Pelmora › 添加设备，并选择相同的方式。',
  pairSignedInBadge: '已登录',
  pairMethodTabs: '配对方式',
  pairCatPaste: '粘贴邀请',
  pairCatInvite: 'Duvurad 邀请',
  pairCatPasteHint: '粘贴 Android 设备上的完整邀请。',
  pairCatCodeInvalid: '请粘贴完整的邀请码。',
  pairCatConnectingTitle: '正在连接',
  pairCatConnecting: '正在联系 Android 设备…',
  pairCatWaitingTitle: '确认配对',
  pairCatVerifyCode: '验证码',
  pairCatWaiting: '确认两边的验证码一致，然后在 Android 上点按“验证码一致，允许配对”。',
  pairCatWaitBadge: '等待 Android 批准',
  pairCatRetry: '重试',
  pairCatFailedTitle: '配对未完成',
  pairCatInvalid: '邀请无效、已过期或已取消。请在 Android 上重新创建。',
  pairCatMismatch: '设备验证失败。请确认邀请来自目标 Android 设备。',
  pairCatFailed: '无法完成配对，请重试。',
  pairAccountReady: '在 Android 上打开远程控制并登录同一个 Tailscale 账户，设备会出现在“我的设备”中。',
  pairAccountSetupTitle: '登录 Tailscale',
  pairAccountSignedTitle: '已连接 Tailscale',
  pairAccountDone: '返回我的设备',
  pairScanHelp: '扫描或选择 Android 上的配对二维码',
  pairScanFootLan: '请确保两台设备连接同一 Wi-Fi，并在 Android 上开启本地网络。',
  pairScanFootCat: '扫描后，请在 Android 设备上确认验证码。',
  lanScan: '扫描二维码',
  lanCamera: '打开相机',
  lanImage: '选择二维码图片',
  lanCameraOpening: '正在打开相机…',
  lanImageReading: '正在读取二维码图片…',
  lanCameraDenied: '请在 macOS 系统设置的“隐私与安全性 → 相机”中允许 Pelmora。',
  lanCameraOff: '相机不可用。你也可以选择二维码图片。',
  lanQrInvalid: '无法读取配对二维码，请重试。',
  lanPairing: '正在验证并与 Android 设备配对…',
  lanPairFailed: '配对失败。请确认两台设备连接同一 Wi-Fi，并扫描 Android 上最新的二维码。',
  pairCodeEntry: '输入配对码',
  pairCode: '6 位配对码',
  pairCodeHint: '输入 Android 上显示的 6 位数字',
  pairSubmit: '配对',
  pairVerifyTitle: '验证设备',
  pairVerifyLabel: '验证码',
  pairChecking: '正在读取设备验证码…',
  pairVerifyHelp: '请确认此验证码与 Android 上显示的一致。',
  pairCodesMatch: '验证码一致，配对',
  pairCodesDiffer: '返回',
  pairPhone: '选择 Android 设备',
  pairFinding: '正在查找附近的 Android 设备…',
  pairNoPhones: '未找到设备。请确认两台设备连接同一 Wi-Fi，并在 Android 上开启本地访问。',
  pairRetrySearch: '重新查找',
  pairKeyMismatch: '设备验证码已更改。请返回重新核对。',
  pairPhoneMissing: '所选设备不可用。请检查 Wi-Fi 和 Android 上的本地访问。',
  pairCodeFailed: '配对失败。请确认 Android 上的配对码仍然有效。',
  tailStarting: '正在连接',
  tailStartingDetail: '正在连接 Tailscale…',
  tailStartingHint: ({ seconds }) => '已等待 ' + seconds + ' 秒。请检查这台设备的网络连接。',
  tailSignedOut: '未登录',
  tailWaiting: '等待授权',
  tailFailed: '连接失败',
  tailApproval: '等待设备批准',
  tailApprovalDetail: '请让 Tailscale 网络管理员批准这台控制端。批准后设备列表会自动更新。',
  tailSetup: '在两台设备上登录同一个 Tailscale 账户，并在 Android 上打开远程控制。',
  signinOpen: '登录 Tailscale',
  signinWait: '请在浏览器中完成授权，完成后返回 Pelmora。',
  errorTitle: 'Tailscale 无法启动',

  groupAccount: '账户与安全',
  groupGeneral: '通用',
  securityTitle: '安全与受信任设备',
  shortcutsTitle: '操作与快捷键',
  signOut: '退出登录',
  signOutAsk: '要退出 Tailscale 吗？这台设备会清除本地身份、受信任的验证码和配对令牌，之后你可以用其他账户登录。',
  signedIn: ({ name }) => (name ? '已登录 · ' + name : '已登录'),
  updateCheck: '检查更新',
  updateAuto: '自动检查更新',
  updateLater: '稍后',
  updateClose: '关闭',
  updateAvailable: ({ version }) => '版本 ' + version + ' 可用',
  updateTitle: ({ version }) => 'Pelmora ' + version + ' 已发布',
  updateChecking: '正在检查…',
  updateCurrent: '已是最新版本',
  updateNoRelease: '暂无正式版本',
  updateNoAsset: '新版本没有适用于这台设备的安装包',
  updateUnsupported: '此版本不支持更新',
  updateNetwork: '无法连接 GitHub，点按重试。',
  updateInvalid: '版本信息无效，点按重试。',
  updateDownload: '下载更新',
  updateRetry: '重新下载',
  updateCancel: '取消下载',
  updateDownloading: ({ percent, attempt }) => '正在下载 ' + percent + '%' + (attempt > 1 ? ' · 第 ' + attempt + ' 次尝试' : ''),
  updateDownloadFailed: '下载失败。请检查网络连接和可用空间，然后重试。',
  updateIntegrity: '无法验证安装包，请重新下载。',
  updateInvalidApk: '此 APK 与已安装应用的包名、签名密钥或版本不符，或与这台设备不兼容。',
  updateInvalidPublisher: '安装包签名与已安装应用的发布者不符。',
  updatePermission: '请允许此应用安装未知应用，然后返回并选择“安装更新”。',
  updateOpenFailed: '无法打开安装包。如果文件已被删除，请重新下载。',
  updateReady: '已下载并验证。',
  updateVerifying: '正在验证安装包…',
  updateInstall: '安装更新',
  updateOpen: '打开磁盘映像',
  updateFolder: '显示下载文件',
  updateShare: '共享安装包',
  updateMac: '打开磁盘映像，退出 Pelmora，然后将新应用拖到“应用程序”中替换现有版本。',
  updateWindows: '选择“安装更新”将关闭 Pelmora 并在安装程序中继续。',
  updateLinux: '解压下载的压缩包，然后运行其中的 install.sh 脚本。',
  updateIOS: '将 IPA 存储到“文件”，然后使用 SideStore 或 AltStore 签名并安装更新。',
  aboutTitle: '关于',
  aboutTagline: '安全地远程访问你的 Android 设备',
  aboutVersion: ({ version }) => (version ? '版本 ' + version : ''),
  aboutThisDevice: '这台控制端',
  aboutDeviceName: '名称',
  aboutDeviceModel: '型号',
  aboutDeviceOs: '系统',
  website: '网站',
  sourceCode: '源代码',
  privacyTitle: '隐私政策',
  licensesTitle: '开源许可',
  licensesEmpty: '开源许可声明随应用一同提供。',
  licensesFoot: 'Pelmora 使用了以下开源组件。',
  secPostureTitle: '客户端安全',
  secTransportLabel: '传输',
  secTransportVal: '加密的本地和 Tailscale 连接',
  secTransportHint: '优先使用可访问的本地网络。不在同一网络时，可在通过邀请配对后使用 Duvurad，或在两台设备上登录同一个 Tailscale 账户。',
  secPinLabel: '身份核对',
  secPinVal: '每台 Android 设备一个验证码',
  secPinHint: '首次连接前你会核对验证码，配对与它绑定。如果它意外更改，Pelmora 会在发送任何数据之前阻止连接，并请你重新核对。',
  secStorageLabel: '本地凭据',
  secStorageVal: '在这台设备上加密',
  secStorageHint: '配对令牌和信任记录只保存在这台设备上，移除信任或退出 Tailscale 时会被清除。',
  secPinsTitle: '受信任的 Android 设备',
  secPinsCount: ({ n }) => n + ' 台',
  secPinsNone: '无',
  secPinsEmpty: '还没有受信任的 Android 设备。核对并信任设备的验证码后，它会显示在这里。',
  secPinsFoot: '移除信任会清除该 Android 设备保存的验证码和配对令牌。',
  removeTrust: '移除信任',
  removeTrustAsk: ({ name }) => '要移除对“' + name + '”的信任吗？下次连接时需要重新核对验证码并重新配对。',
  scTouchTitle: '鼠标与触控板',
  scRightClick: '右键 / 鼠标后退键',
  scBack: '返回',
  scWheel: '滚轮 / 双指滚动',
  scScroll: '滚动',
  scPinch: 'Ctrl + 滚动',
  scZoom: '双指缩放',
  scKeysTitle: '键盘快捷键',
  scPin: '窗口置顶',
  scSwitch: '切换 Android 设备',
  scSettings: '设置',
  scReload: '重新加载',
  scClipboard: '复制 / 粘贴 / 全选（在 Android 设备上）',
  scFoot: '控制 Android 设备时，点按左下角的延迟标签可直接打开连接诊断。',
  privIntro: 'Pelmora 让你自己的设备控制你的 Android 设备。以下说明哪些内容保留在本地、流量经过哪里，以及谁能看到它。',
  priv1Title: '账户与数据收集',
  priv1Body: '本地网络和 Duvurad 无需账户。Tailscale 方式在两台设备上使用同一账户。Pelmora 不收集你的屏幕、输入或个人数据。',
  priv2Title: '设备之间端到端加密',
  priv2Body: '屏幕画面和输入在 Android 设备与已配对的控制端之间端到端加密。',
  priv3Title: '使用的外部网络服务',
  priv3Body: '跨网络连接使用 Tailscale 服务或公共中继帮助设备找到彼此，这些服务会处理网络地址。为建立直连，会向公共 STUN 服务器（哔哩哔哩、Cloudflare 和 Google）查询公网地址；它们看不到屏幕或输入。GitHub 提供版本信息和更新包。你可以在“关于”中关闭自动检查。',
  priv4Title: '保存在这台设备上',
  priv4Body: 'Tailscale 登录状态、受信任的验证码和配对令牌在这台设备上加密保存，并在你移除信任或退出 Tailscale 时立即删除。',
};

// ---------------------------------------------------------------- pure helpers

// The displayed verification code of a key fingerprint.
function formatPin(pin) {
  const hex = String(pin == null ? '' : pin).replace(/[^0-9a-fA-F]/g, '').toUpperCase();
  if (hex.length < 12) return '–';
  return hex.slice(0, 4) + '-' + hex.slice(4, 8) + '-' + hex.slice(8, 12);
}

// A tailnet host name without the product's prefix.
function pretty(name) {
  return String(name == null ? '' : name).replace(/^pelmora-/i, '');
}

function withModel(name, model, lang) {
  const n = String(name == null ? '' : name).trim();
  const m = String(model == null ? '' : model).trim();
  if (!m || !n || n.toLowerCase().includes(m.toLowerCase())) return n || m;
  return lang === 'zh-CN' ? n + '（' + m + '）' : n + ' (' + m + ')';
}

// A name without its trailing bracketed part.
function shortName(name) {
  const n = String(name == null ? '' : name);
  const cut = n.replace(/\s*[(（][^()（）]*[)）]\s*$/, '').trim();
  return cut || n.trim();
}

function originOf(url) {
  const m = /^(https?:\/\/[^/?#]*)/i.exec(String(url == null ? '' : url));
  return m ? m[1] : '';
}

// The loopback proxy a "/api/connect" answer points at, or null when its address is
// anything but http on 127.0.0.1 with a port from 1024 to 65535.
function proxyTarget(url) {
  const origin = originOf(url);
  const m = /^http:\/\/127\.0\.0\.1:([0-9]{1,5})$/.exec(origin);
  if (!m) return null;
  const port = Number(m[1]);
  if (port < 1024 || port > 65535) return null;
  return { origin, port };
}

function normalizeLanguagePref(pref) {
  return pref === 'zh-CN' || pref === 'en' ? pref : '';
}

function resolveLanguage(pref, browserLanguage) {
  const chosen = String(pref || browserLanguage || 'en').toLowerCase();
  return chosen.startsWith('zh') ? 'zh-CN' : 'en';
}

// The text of a key in a dictionary: a function value is called with the arguments.
function textOf(dict, key, args) {
  const value = dict[key];
  if (typeof value === 'function') return value(args || {});
  return typeof value === 'string' ? value : '';
}

// A refresh reply and the stream may arrive in either order; an older revision loses.
function snapshotApplies(appliedRevision, snapshot) {
  const revision = Number(snapshot && snapshot.revision);
  return !(Number.isFinite(revision) && revision < appliedRevision);
}

// While the core's news is cut off, only the routes the page can still vouch for stay.
function clearTailnetRoutes(phones) {
  return phones.map((p) => (p.route === 'lan' || p.route === 'accountless' || !p.route ? p : Object.assign({}, p, { route: '' })));
}

function isPrivateIPv4(ip) {
  const s = String(ip || '');
  if (s.startsWith('10.') || s.startsWith('192.168.')) return true;
  const m = /^172\.([0-9]+)\./.exec(s);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

function phoneArt(phone, infoMap) {
  const info = phone && infoMap && Object.prototype.hasOwnProperty.call(infoMap, phone.ip) ? infoMap[phone.ip] : null;
  if (info && WALLPAPERS.includes(info.wallpaper)) return info.wallpaper;
  const text = String((phone && (phone.ip || phone.name)) || '');
  let hash = 0;
  for (let i = 0; i < text.length; i++) hash = (hash * 31 + text.charCodeAt(i)) >>> 0;
  return WALLPAPERS[hash % WALLPAPERS.length];
}

// opts: trusted (the key is pinned, or a stored entry was trusted), model, info, lang.
function phoneLabel(phone, opts) {
  const info = opts.info && Object.prototype.hasOwnProperty.call(opts.info, phone.ip) ? opts.info[phone.ip] : null;
  if (opts.trusted) {
    const name = (info && info.name) || phone.displayName || '';
    if (name) return opts.model ? withModel(name, (info && info.model) || phone.model, opts.lang) : shortName(name);
  }
  return pretty(phone.name) || String(phone.ip || '');
}

function phoneStatus(phone, dict) {
  if (phone.checking) return dict.refreshingDevices;
  if (phone.route === 'accountless') return dict.routes.accountless;
  if (phone.stored && phone.online) return dict.lastOnline;
  if (phone.online) {
    const route = phone.route && Object.prototype.hasOwnProperty.call(dict.routes, phone.route) ? dict.routes[phone.route] : '';
    return route ? dict.online + ' · ' + route : dict.online;
  }
  return dict.offlineHint;
}

// What a phone page reports about itself, cleaned; null when there is nothing to store.
function mergePhoneInfo(previous, report) {
  const cut = (v) => String(v == null ? '' : v).trim().slice(0, INFO_LIMIT);
  const name = cut(report && report.name);
  if (!name) return null;
  const model = cut(report && report.model);
  let wallpaper = report && typeof report.wallpaper === 'string' && report.wallpaper ? report.wallpaper : (previous && previous.wallpaper) || '';
  if (!WALLPAPERS.includes(wallpaper)) wallpaper = '';
  if (previous && previous.name === name && previous.model === model && (previous.wallpaper || '') === wallpaper) return null;
  return { name, model, wallpaper };
}

// The home's lists from the page state.
//   in: phones (visible entries, stored ones flagged), pins (Map address -> pin, in
//   order), pinsCache, pinsLoaded, checking, lastPhone, info, lang, homeScreen,
//   storedTrusted (stored entries that were trusted).
function composeHome(s) {
  const visible = new Map();
  for (const p of s.phones) visible.set(p.ip, p);
  const cacheName = new Map((s.pinsCache || []).map((p) => [p.ip, p.name || '']));
  let trusted = [];
  for (const ip of s.pins.keys()) {
    trusted.push(visible.get(ip) || { ip, name: cacheName.get(ip) || '', online: false, route: '', checking: s.checking });
  }
  if (s.homeScreen && !s.pinsLoaded) {
    for (const p of s.storedTrusted || []) if (!trusted.some((t) => t.ip === p.ip)) trusted.push(p);
  }
  const isTrusted = (p) => s.pins.has(p.ip) || (p.stored && p.trusted);
  const label = (p) => phoneLabel(p, { trusted: isTrusted(p), model: true, info: s.info, lang: s.lang });
  const collator = new Intl.Collator(s.lang);
  trusted.sort((a, b) =>
    (b.online ? 1 : 0) - (a.online ? 1 : 0) ||
    (b.route === 'accountless' ? 1 : 0) - (a.route === 'accountless' ? 1 : 0) ||
    (b.route === 'lan' ? 1 : 0) - (a.route === 'lan' ? 1 : 0) ||
    (b.ip === s.lastPhone ? 1 : 0) - (a.ip === s.lastPhone ? 1 : 0) ||
    collator.compare(label(a), label(b)));
  const seen = new Set();
  trusted = trusted.filter((p) => {
    const identity = s.pins.get(p.ip) || p.ip;
    if (seen.has(identity)) return false;
    seen.add(identity);
    return true;
  });
  const discovered = [...visible.values()]
    .filter((p) => p.online && !s.pins.has(p.ip) && !(p.stored && p.trusted) && p.route !== 'lan')
    .sort((a, b) => collator.compare(label(a), label(b)));
  const hero = trusted.length === 1 ? trusted[0] : null;
  let summary = null;
  if (!s.checking && trusted.length > 1) {
    const online = trusted.filter((p) => p.online && !p.stored && p.route !== 'accountless').length;
    summary = { online, total: trusted.length };
  }
  const empty = s.pinsLoaded && !s.checking && trusted.length === 0 && discovered.length === 0;
  return { trusted, discovered, hero, summary, empty };
}

// The dialing overlay's content for a state ("dialing" or "failed").
function dialContent(mode, attempt, label, route, dict) {
  const n = { n: attempt };
  if (mode === 'failed') {
    const extra = textOf(dict, 'attempt', n);
    return {
      title: textOf(dict, 'dialFailed', { name: label }),
      detail: dict.autoRetry + (extra ? ' · ' + extra : ''),
      why: { remote: route !== 'lan', tail: route !== 'lan' && route !== 'accountless', accountless: route === 'accountless', lan: route === 'lan' },
    };
  }
  return { title: textOf(dict, 'dialing', { name: label }), detail: textOf(dict, 'attempt', n), why: null };
}

// The wait before the attempt after `attempt`.
function retryDelay(attempt) {
  return attempt < WARN_AFTER ? RETRY_FAST_MS : RETRY_SLOW_MS;
}

// ---------------------------------------------------------------- state

const S = {
  key: '',
  langPref: '',
  lang: 'en',
  texts: TEXTS.en,
  appVersion: '',
  device: null,
  deviceLoading: null,
  tail: { state: 'starting' },
  phones: [],
  revision: -1,
  ready: false,
  pins: new Map(),
  pinsCache: [],
  pinsLoaded: false,
  info: {},
  lastPhone: '',
  refreshStatus: '',
  refreshReq: null,
  refreshClearTimer: 0,
  host: null,
  stream: null,
  reopenTimer: 0,
  lanTimer: 0,
  homeScreen: false,
  stored: [],
  settleStarted: false,
  settled: false,
  storedHomeText: '',
  // device view
  current: null,
  currentOrigin: '',
  routeEndpoint: '',
  dialTry: 0,
  dialMode: '',
  helloed: false,
  pendingTunnel: null,
  dialGen: 0,
  routeReq: -1,
  loadTimer: 0,
  retryTimer: 0,
  recheckTimer: 0,
  dialTicker: 0,
  safeArea: null,
  keyboardInset: null,
  ownKeyboard: false,
  // sheets and pages
  pendingTrust: null,
  sheetReturn: null,
  adding: false,
  pairPane: 'choice',
  pairChannel: 'lan',
  returnPane: '',
  loginInUse: '',
  tailSince: 0,
  tailTicker: 0,
  lanPairing: false,
  prefsPage: 'root',
  updateGeneration: 0,
  prefsDirect: false,
  listSignature: '',
  heroSignature: '',
  discoveredSignature: '',
};

const $ = (id) => document.getElementById(id);
const t = (key, args) => textOf(S.texts, key, args);

// ---------------------------------------------------------------- storage

function readStore(kind, key) {
  try {
    const store = kind === 'session' ? window.sessionStorage : window.localStorage;
    const value = store.getItem(key);
    return value == null ? '' : value;
  } catch (err) {
    return '';
  }
}

function writeStore(kind, key, value) {
  try {
    const store = kind === 'session' ? window.sessionStorage : window.localStorage;
    if (value == null || value === '') store.removeItem(key);
    else store.setItem(key, value);
  } catch (err) {
    // A storage that refuses is read as empty next time.
  }
}

function readPhoneInfo() {
  try {
    const value = JSON.parse(readStore('local', 'phone-info') || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (err) {
    return {};
  }
}

// ---------------------------------------------------------------- API client

async function api(path, body, signal) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Key': S.key, 'Content-Type': 'application/json' },
    cache: 'no-store',
    signal,
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    const failure = new Error('connection failed');
    failure.status = 0;
    failure.aborted = !!(signal && signal.aborted);
    throw failure;
  }
  if (!response.ok) {
    const failure = new Error((await response.text().catch(() => '')).trim() || 'HTTP ' + response.status);
    failure.status = response.status;
    throw failure;
  }
  if (response.status === 204) return undefined;
  return response.json();
}

const enc = encodeURIComponent;

// ---------------------------------------------------------------- host bridge

function findHost() {
  try {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelmora;
    if (handler) return { kind: 'webkit', post: (m) => handler.postMessage(m) };
  } catch (err) {
    // Not a WebKit host.
  }
  if (window.chrome && window.chrome.webview && typeof window.chrome.webview.postMessage === 'function') {
    const view = window.chrome.webview;
    return { kind: 'webview2', post: (m) => view.postMessage(JSON.stringify(m)) };
  }
  if (window.pelmora && typeof window.pelmora.postMessage === 'function') {
    const bridge = window.pelmora;
    return { kind: 'android', post: (m) => bridge.postMessage(JSON.stringify(m)) };
  }
  if (document.documentElement.hasAttribute('data-pelmora-linux')) {
    return { kind: 'linux', post: (m) => document.dispatchEvent(new CustomEvent('pelmora-shell', { detail: JSON.stringify(m) })) };
  }
  return null;
}

function tellHost(message) {
  if (!S.host) return false;
  try {
    S.host.post(message);
    return true;
  } catch (err) {
    return false;
  }
}

function openOutside(url) {
  if (tellHost({ type: 'open', url })) return;
  window.open(url, '_blank', 'noopener,noreferrer');
}

// ---------------------------------------------------------------- event stream

function listen() {
  if (S.stream) S.stream.close();
  S.stream = null;
  clearTimeout(S.reopenTimer);
  const stream = new EventSource('/api/events?k=' + enc(S.key));
  S.stream = stream;
  stream.onmessage = (event) => {
    if (S.stream !== stream) return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (err) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    onStreamMessage(message);
    render();
  };
  stream.onerror = () => {
    if (S.stream !== stream) return;
    stream.close();
    S.stream = null;
    S.ready = false;
    if (!S.homeScreen) S.phones = clearTailnetRoutes(S.phones);
    sendDevices();
    render();
    S.reopenTimer = setTimeout(listen, STREAM_REOPEN_MS);
  };
}

function onStreamMessage(message) {
  if ('state' in message) {
    applyDeviceSnapshot(message);
    return;
  }
  switch (message.type) {
    case 'network_changed': onNetworkChanged(); break;
    case 'phone_pin': onPhonePin(message); break;
    case 'pin_mismatch': onPinMismatch(message); break;
    default: break;
  }
}

function applyDeviceSnapshot(snapshot) {
  if (!snapshot || typeof snapshot !== 'object' || !snapshotApplies(S.revision, snapshot)) return;
  const revision = Number(snapshot.revision);
  if (Number.isFinite(revision)) S.revision = revision;
  const state = snapshot.state && typeof snapshot.state === 'object' ? snapshot.state : { state: 'starting' };
  const completesLogin = S.adding && S.pairPane === 'account' && !!S.loginInUse && state.state === 'running';
  S.ready = true;
  S.tail = state;
  if (typeof snapshot.version === 'string' && snapshot.version && snapshot.version !== S.appVersion) {
    S.appVersion = snapshot.version;
    postToPhone({ type: 'version', version: S.appVersion, appUpdates: true });
  }
  updatePhones(Array.isArray(snapshot.phones) ? snapshot.phones.filter((p) => p && typeof p.ip === 'string') : []);
  if (completesLogin) showAddDevice(false, true);
  if (S.homeScreen) settleStored();
}

// ---------------------------------------------------------------- language

function applyLanguage(pref, sync) {
  S.langPref = normalizeLanguagePref(pref);
  writeStore('local', 'pelmora-lang', S.langPref);
  applyTexts();
  paintRefreshStatus();
  render();
  if (sync) {
    tellHost({ type: 'language', lang: S.lang, pref: S.langPref });
    postToPhone({ type: 'language', lang: S.langPref });
  }
}

function applyTexts() {
  S.lang = resolveLanguage(S.langPref, navigator.language);
  S.texts = TEXTS[S.lang];
  document.documentElement.lang = S.lang;
  document.title = t('app');
  const places = [['data-t', null], ['data-t-aria', 'aria-label'], ['data-t-title', 'title'], ['data-t-placeholder', 'placeholder']];
  for (const [attr, target] of places) {
    for (const el of document.querySelectorAll('[' + attr + ']')) {
      const value = S.texts[el.getAttribute(attr)];
      if (typeof value !== 'string') continue;
      if (target) el.setAttribute(target, value);
      else if (el.textContent !== value) el.textContent = value;
    }
  }
  $('pref-language-val').textContent = S.langPref === 'zh-CN' ? '简体中文' : S.langPref === 'en' ? 'English' : t('auto');
  seg($('pref-lang'), S.langPref);
  if (!$('pin-alert').hidden) renderPinAlert();
  renderPrefsHeader();
  S.listSignature = '';
  S.discoveredSignature = '';
  S.heroSignature = '';
}

// ---------------------------------------------------------------- shared view helpers

function seg(group, value) {
  if (!group) return;
  for (const button of group.querySelectorAll('[data-v]')) {
    const on = button.getAttribute('data-v') === value;
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    button.classList.toggle('checked', on);
  }
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function copyText(text, button) {
  const own = button ? button.textContent : '';
  const show = (ok) => {
    if (!button) return;
    button.textContent = t(ok ? 'copied' : 'copyFailed');
    setTimeout(() => { button.textContent = own; }, COPY_FEEDBACK_MS);
  };
  if (tellHost({ type: 'copy', text })) {
    show(true);
    return;
  }
  if (!navigator.clipboard) {
    show(false);
    return;
  }
  navigator.clipboard.writeText(text).then(() => show(true), () => show(false));
}

function make(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text != null) el.textContent = text;
  return el;
}

// A phone drawing: a silver body whose screen shows the wallpaper; the large one adds a
// clock line and two rows of app icons.
function artElement(wallpaper, large, off) {
  const art = make('span', artClass(wallpaper, large, off));
  art.setAttribute('aria-hidden', 'true');
  const body = make('span', 'phone-body');
  const screen = make('span', 'phone-screen');
  if (large) {
    screen.append(make('span', 'phone-clock'));
    for (let row = 0; row < 2; row++) {
      const icons = make('span', 'phone-apps');
      for (let i = 0; i < 4; i++) icons.append(make('span', 'phone-app'));
      screen.append(icons);
    }
  }
  body.append(screen);
  art.append(body);
  return art;
}

function artClass(wallpaper, large, off) {
  return 'art ' + (large ? 'art-large' : 'art-small') + ' wp-' + wallpaper + (off ? ' off' : '');
}

function setPhonesError(text) {
  const line = $('phones-error');
  setText(line, text);
  line.hidden = !text;
}

function isTrustedPhone(p) {
  return S.pins.has(p.ip) || (p.stored && p.trusted);
}

function labelOf(phone, model) {
  return phoneLabel(phone, { trusted: isTrustedPhone(phone), model, info: S.info, lang: S.lang });
}

function render() {
  renderPhones();
  renderTailStatus();
  renderPairing();
  renderPrefsMain();
}

// ---------------------------------------------------------------- home

function visiblePhones() {
  const list = S.stored.map((p) => Object.assign({}, p, { stored: true }));
  const fromCore = S.homeScreen && S.revision < 0;
  for (const p of S.phones) list.push(fromCore ? Object.assign({}, p, { stored: true }) : p);
  return list;
}

function isChecking() {
  return S.refreshStatus === 'refreshingDevices' && (!S.ready || S.tail.state === 'starting');
}

function renderPhones() {
  const checking = isChecking();
  const home = composeHome({
    phones: visiblePhones(),
    pins: S.pins,
    pinsCache: S.pinsCache,
    pinsLoaded: S.pinsLoaded,
    checking,
    lastPhone: S.lastPhone,
    info: S.info,
    lang: S.lang,
    homeScreen: S.homeScreen,
    storedTrusted: S.stored.filter((p) => p.trusted),
  });
  const section = $('phones');
  section.classList.toggle('solo', !!home.hero);
  section.classList.toggle('empty', home.empty);
  $('empty-stage').hidden = !home.empty;
  $('devices-heading').hidden = home.empty;
  $('add-device').classList.toggle('btn-primary', home.empty);

  renderHero(home.hero);
  const rows = home.hero ? [] : home.trusted.slice();
  if (S.homeScreen && !home.hero) for (const p of home.discovered) rows.push(Object.assign({}, p, { discovered: true }));
  renderRows($('phone-list'), rows, 'listSignature');
  $('phone-list').hidden = rows.length === 0;

  const discovered = S.homeScreen ? [] : home.discovered;
  renderRows($('discovered-list'), discovered, 'discoveredSignature');
  $('discovered-phones').hidden = discovered.length === 0;

  $('phones-card').hidden = home.empty || (!home.hero && rows.length === 0 && discovered.length === 0);
  const summary = $('home-summary');
  setText(summary, home.summary ? t('devicesSummary', home.summary) : '');
  summary.hidden = !home.summary;
  if (S.homeScreen) storeHomeWhenSettled(home);
}

function renderHero(hero) {
  $('hero-card').hidden = !hero;
  if (!hero) {
    S.heroSignature = '';
    return;
  }
  const wallpaper = phoneArt(hero, S.info);
  const holder = $('hero-art');
  const wanted = artClass(wallpaper, true, !hero.online);
  const current = holder.firstElementChild;
  if (!current || current.className !== wanted) holder.replaceChildren(artElement(wallpaper, true, !hero.online));
  setText($('hero-title'), labelOf(hero, false));
  $('hero-dot').classList.toggle('live', !!hero.online && !hero.stored);
  setText($('hero-status'), phoneStatus(hero, S.texts));
  const go = $('hero-go');
  go.hidden = !hero.online;
  go.disabled = !!hero.stored;
  go.dataset.ip = hero.ip;
}

function rowSignature(rows) {
  return JSON.stringify([S.lang, S.lastPhone, rows.map((p) => [
    p.ip, p.name, labelOf(p, false), phoneArt(p, S.info), !!p.online, p.route || '', !!p.stored, !!p.discovered, !!p.checking, S.pins.has(p.ip),
  ])]);
}

function renderRows(list, rows, signatureKey) {
  const signature = rowSignature(rows);
  if (S[signatureKey] === signature) return;
  S[signatureKey] = signature;
  const focused = document.activeElement && list.contains(document.activeElement) ? document.activeElement.dataset.ip : null;
  list.replaceChildren(...rows.map(phoneRow));
  if (focused) {
    const again = [...list.querySelectorAll('button[data-ip]')].find((b) => b.dataset.ip === focused);
    if (again && !again.disabled) again.focus();
  }
}

function phoneRow(p) {
  const item = make('li', 'phone-item');
  const row = make('button', 'phone-row');
  row.type = 'button';
  row.dataset.ip = p.ip;
  const enabled = !p.stored && !!p.online;
  row.disabled = !enabled;
  row.classList.toggle('off', !p.online);
  row.append(artElement(phoneArt(p, S.info), false, !p.online));
  const text = make('span', 'row-text');
  text.append(make('span', 'row-title', labelOf(p, false)));
  const sub = make('span', 'row-sub');
  const dot = make('span', 'dot' + (p.online && !p.stored ? ' live' : ''));
  dot.setAttribute('aria-hidden', 'true');
  let status = p.online || p.checking ? phoneStatus(p, S.texts) : t('offline');
  if (p.discovered) status = t('newlyFound') + ' · ' + status;
  sub.append(dot, make('span', 'row-status', status));
  text.append(sub);
  row.append(text);
  if (p.ip === S.lastPhone) row.append(make('span', 'tag', t('last')));
  if (enabled) row.append(make('span', 'chevron'));
  item.append(row);
  return item;
}

function onPhoneChosen(ip) {
  const phone = visiblePhones().find((p) => p.ip === ip);
  if (phone && phone.online && !phone.stored) connect(phone);
}

function setRefreshStatus(key) {
  S.refreshStatus = key;
  clearTimeout(S.refreshClearTimer);
  paintRefreshStatus();
}

function paintRefreshStatus() {
  setText($('devices-refresh-status'), S.refreshStatus ? t(S.refreshStatus) : '');
  const button = $('refresh-devices');
  const busy = S.refreshStatus === 'refreshingDevices';
  button.setAttribute('aria-busy', busy ? 'true' : 'false');
  button.classList.toggle('spinning', busy);
}

function refreshResult(snapshot) {
  const phones = Array.isArray(snapshot && snapshot.phones) ? snapshot.phones : [];
  if (phones.some((p) => p && p.route === 'accountless')) return 'refreshedDevices';
  const state = snapshot && snapshot.state && snapshot.state.state;
  if (state === 'running') return 'refreshedDevices';
  if (state === 'needs_login') return 'signinOpen';
  if (state === 'needs_approval') return 'tailApproval';
  return 'refreshDevicesFailed';
}

async function refreshDevices(automatic) {
  if (S.refreshReq) return;
  const request = { abort: new AbortController() };
  S.refreshReq = request;
  setRefreshStatus('refreshingDevices');
  render();
  if (S.lanTimer) startLanDiscovery();
  const limit = setTimeout(() => request.abort.abort(), REFRESH_LIMIT_MS);
  let result = '';
  try {
    const snapshot = await api('/api/devices/refresh', {}, request.abort.signal);
    if (S.refreshReq !== request) return;
    const state = snapshot && snapshot.state && snapshot.state.state;
    if (state !== 'error' && state !== 'starting') S.stored = S.stored.filter((p) => p.route === 'lan');
    applyDeviceSnapshot(snapshot);
    result = automatic ? '' : refreshResult(snapshot);
  } catch (err) {
    if (S.refreshReq !== request) return;
    result = err.status === 504 || request.abort.signal.aborted ? 'refreshSyncTimeout' : 'refreshDevicesFailed';
  } finally {
    clearTimeout(limit);
    if (S.refreshReq === request) S.refreshReq = null;
  }
  setRefreshStatus(result);
  if (result) {
    S.refreshClearTimer = setTimeout(() => {
      if (S.refreshStatus === result) setRefreshStatus('');
    }, REFRESH_RESULT_MS);
  }
  render();
}

async function loadPins() {
  let answer;
  try {
    answer = await api('/api/pins');
  } catch (err) {
    return;
  }
  if (!answer || !Array.isArray(answer.pins)) return;
  S.pinsCache = answer.pins
    .filter((p) => p && typeof p.ip === 'string' && typeof p.pin === 'string')
    .map((p) => ({ ip: p.ip, pin: p.pin, name: typeof p.name === 'string' ? p.name : '' }));
  S.pins = new Map(S.pinsCache.map((p) => [p.ip, p.pin]));
  S.pinsLoaded = true;
  if (S.pinsCache.some((p) => isPrivateIPv4(p.ip))) startLanDiscovery();
  render();
}

function recordPin(ip, pin) {
  if (pin) {
    S.pins.set(ip, pin);
    const cached = S.pinsCache.find((p) => p.ip === ip);
    if (cached) cached.pin = pin;
    else {
      const listed = S.phones.find((p) => p.ip === ip);
      S.pinsCache.push({ ip, pin, name: (listed && listed.name) || '' });
    }
  } else {
    S.pins.delete(ip);
    S.pinsCache = S.pinsCache.filter((p) => p.ip !== ip);
  }
}

function startLanDiscovery() {
  api('/api/lan/discover', {}).catch(() => {});
  tellHost({ type: 'lan_discover' });
  if (!S.lanTimer) S.lanTimer = setInterval(() => tellHost({ type: 'lan_discover' }), LAN_DISCOVER_MS);
}

function savePhoneInfo(ip, report) {
  const entry = mergePhoneInfo(S.info[ip], report);
  if (!entry) return;
  S.info = Object.assign({}, S.info, { [ip]: entry });
  writeStore('local', 'phone-info', JSON.stringify(S.info));
  render();
  sendDevices();
}

// Home-screen mode: the last good home, shown until the core has spoken.
function readStoredHome() {
  try {
    const home = JSON.parse(readStore('local', 'ios-home-snapshot') || 'null');
    if (!home || !Array.isArray(home.phones)) return { signedIn: false, phones: [] };
    const phones = home.phones
      .filter((p) => p && typeof p.ip === 'string')
      .map((p) => ({ ip: p.ip, name: String(p.name || ''), online: !!p.online, route: String(p.route || ''),
        displayName: String(p.displayName || ''), model: String(p.model || ''), trusted: !!p.trusted, stored: true }));
    return { signedIn: !!home.signedIn, phones };
  } catch (err) {
    return { signedIn: false, phones: [] };
  }
}

function settleStored() {
  const good = () => S.ready && S.tail.state !== 'starting' && S.tail.state !== 'error';
  if (S.settled || S.settleStarted || !good()) return;
  S.settleStarted = true;
  setTimeout(() => {
    S.settleStarted = false;
    if (!good()) return;
    S.stored = [];
    S.settled = true;
    render();
  }, S.stored.length ? SETTLE_MS : 0);
}

function storeHomeWhenSettled(home) {
  if (!S.pinsLoaded || !S.ready || !S.settled || S.tail.state === 'starting' || S.tail.state === 'error') return;
  const keep = (p, trusted) => ({ ip: p.ip, name: p.name || '', online: !!p.online, route: p.route || '',
    displayName: p.displayName || '', model: p.model || '', trusted });
  const text = JSON.stringify({
    signedIn: S.tail.state === 'running',
    phones: home.trusted.map((p) => keep(p, true)).concat(home.discovered.map((p) => keep(p, false))),
  });
  if (text === S.storedHomeText) return;
  S.storedHomeText = text;
  writeStore('local', 'ios-home-snapshot', text);
}

function wirePullToRefresh() {
  let start = null;
  let armed = false;
  document.addEventListener('touchstart', (e) => {
    start = e.touches.length === 1 && window.scrollY <= 0 && !S.adding && !S.refreshReq ? e.touches[0].clientY : null;
    armed = false;
  }, { passive: true });
  document.addEventListener('touchmove', (e) => {
    if (start === null) return;
    const pulled = e.touches[0].clientY - start;
    if (pulled <= 0) {
      start = null;
      if (armed) setRefreshStatus('');
      armed = false;
      return;
    }
    e.preventDefault();
    if (pulled >= PULL_DISTANCE && !armed) {
      armed = true;
      setRefreshStatus('pullToRefresh');
    }
  }, { passive: false });
  document.addEventListener('touchend', () => {
    if (start !== null && armed) refreshDevices(false);
    start = null;
    armed = false;
  });
}

// ---------------------------------------------------------------- device view

function currentPhone() {
  if (!S.current) return null;
  return S.phones.find((p) => p.ip === S.current.ip) || S.current;
}

function connect(phone, attempt) {
  const tryNumber = attempt || 1;
  const generation = ++S.dialGen;
  S.pendingTunnel = null;
  if (tryNumber === 1) {
    S.lastPhone = phone.ip;
    writeStore('local', 'last-phone', phone.ip);
  }
  S.current = phone;
  S.routeEndpoint = phone.ip;
  S.dialTry = tryNumber;
  S.helloed = false;
  clearTimeout(S.recheckTimer);
  clearTimeout(S.loadTimer);
  clearTimeout(S.retryTimer);
  setPhonesError('');
  showRemote();
  showDial(tryNumber > WARN_AFTER ? 'failed' : 'dialing');
  const request = api('/api/connect', { ip: phone.ip, name: phone.name || '', retry: tryNumber > 1 });
  request.then((answer) => {
    if (generation !== S.dialGen) return;
    if (answer && answer.needsTrust && answer.pin) {
      closeRemote();
      openPinSheet({ mode: 'first', ip: answer.ip || phone.ip, name: answer.name || phone.name || '', oldPin: '', newPin: answer.pin });
      return;
    }
    const target = answer && typeof answer.url === 'string' ? proxyTarget(answer.url) : null;
    if (!target) {
      scheduleRetry(generation);
      return;
    }
    S.routeEndpoint = typeof answer.endpoint === 'string' && answer.endpoint ? answer.endpoint : phone.ip;
    S.currentOrigin = target.origin;
    if (S.host) {
      S.pendingTunnel = { url: answer.url, port: target.port };
      if (!tellHost({ type: 'tunnel', port: target.port })) {
        S.pendingTunnel = null;
        scheduleRetry(generation);
        return;
      }
    } else {
      $('phone-frame').src = answer.url;
    }
    S.loadTimer = setTimeout(() => {
      if (generation === S.dialGen && !S.helloed) scheduleRetry(generation);
    }, LOAD_MS);
  }, () => {
    if (generation === S.dialGen) scheduleRetry(generation);
  });
}

function scheduleRetry(generation) {
  if (generation !== S.dialGen) return;
  clearTimeout(S.retryTimer);
  clearTimeout(S.loadTimer);
  if (S.dialTry >= WARN_AFTER) showDial('failed');
  S.retryTimer = setTimeout(() => {
    if (generation === S.dialGen && !S.helloed && S.current) connect(S.current, S.dialTry + 1);
  }, retryDelay(S.dialTry));
}

function showRemote() {
  if (S.adding) showAddDevice(false, false);
  if (!$('prefs').hidden) togglePrefs(false);
  if (!$('pin-alert').hidden) closePinSheet(false);
  $('controller-page').hidden = true;
  $('remote').hidden = false;
}

function showDial(mode) {
  S.dialMode = mode;
  $('dial').hidden = false;
  renderDial();
  clearInterval(S.dialTicker);
  S.dialTicker = setInterval(renderDial, 1000);
  if (mode === 'failed') $('dial-retry').focus();
  else $('dial-cancel').focus();
}

function hideDial() {
  S.dialMode = '';
  clearInterval(S.dialTicker);
  $('dial').hidden = true;
}

function renderDial() {
  const phone = currentPhone();
  if (!phone || !S.dialMode) return;
  const content = dialContent(S.dialMode, S.dialTry, labelOf(phone, true), phone.route || '', S.texts);
  const failed = S.dialMode === 'failed';
  $('dial').classList.toggle('failed', failed);
  setText($('dial-title'), content.title);
  setText($('dial-detail'), content.detail);
  $('dial-spin').hidden = failed;
  $('dial-icon').hidden = !failed;
  $('dial-why').hidden = !failed;
  $('dial-actions').hidden = !failed;
  $('dial-cancel').hidden = failed;
  if (content.why) {
    $('dial-why-remote').hidden = !content.why.remote;
    $('dial-why-tail').hidden = !content.why.tail;
    $('dial-why-accountless').hidden = !content.why.accountless;
    $('dial-why-lan').hidden = !content.why.lan;
  }
}

function closeRemote() {
  const wasOpen = !!S.current;
  S.dialGen++;
  $('phone-frame').src = 'about:blank';
  S.pendingTunnel = null;
  tellHost({ type: 'tunnel', port: 0 });
  tellHost({ type: 'plain' });
  const ip = S.current && S.current.ip;
  S.current = null;
  S.currentOrigin = '';
  S.routeEndpoint = '';
  S.helloed = false;
  clearTimeout(S.loadTimer);
  clearTimeout(S.retryTimer);
  clearTimeout(S.recheckTimer);
  hideDial();
  $('remote').hidden = true;
  $('controller-page').hidden = false;
  render();
  if (wasOpen) focusPhone(ip);
}

function focusPhone(ip) {
  const row = [...document.querySelectorAll('#phone-list button[data-ip]')].find((b) => b.dataset.ip === ip && !b.disabled);
  if (row) row.focus();
  else if (!$('hero-card').hidden && !$('hero-go').hidden) $('hero-go').focus();
  else $('add-device').focus();
}

function postToPhone(message) {
  if (!S.current || !S.helloed || !S.currentOrigin) return;
  const win = $('phone-frame').contentWindow;
  if (!win) return;
  try {
    win.postMessage(message, S.currentOrigin);
  } catch (err) {
    // The frame moved on; the next hello replays what matters.
  }
}

function devicesMessage() {
  const phone = currentPhone();
  return {
    type: 'devices',
    phones: S.phones.map((p) => Object.assign({}, p, { label: labelOf(p, true), art: phoneArt(p, S.info) })),
    current: S.routeEndpoint || phone.ip,
    currentName: phone.name || '',
    currentLabel: labelOf(phone, true),
  };
}

function sendDevices() {
  if (S.current && S.helloed) postToPhone(devicesMessage());
}

function onFrameMessage(event) {
  if (!S.current) return;
  const frame = $('phone-frame');
  if (event.source !== frame.contentWindow || event.origin !== S.currentOrigin) return;
  const data = event.data;
  if (!data || typeof data !== 'object' || !data.pm || typeof data.pm !== 'object') return;
  const message = data.pm;
  const type = message.type;
  if (FORWARDED_TYPES.includes(type)) {
    tellHost(message);
    return;
  }
  switch (type) {
    case 'hello': onHello(event.source, event.origin); break;
    case 'token':
      api('/api/token', { ip: S.current.ip, token: typeof message.token === 'string' ? message.token : '' }).catch(() => {});
      break;
    case 'open':
      if (OUTSIDE_URLS.includes(message.url)) openOutside(message.url);
      break;
    case 'open_licenses': togglePrefs(true, 'licenses', true); break;
    case 'open_updates':
      togglePrefs(true, 'about', false);
      checkUpdates(false);
      break;
    case 'language':
      applyLanguage(message.lang, false);
      tellHost({ type: 'language', lang: S.lang, pref: S.langPref });
      break;
    case 'unlock_request': tellHost({ type: 'unlock_request' }); break;
    case 'link':
      if (message.state === 'lost' || message.state === 'failed') recoverRoute();
      else clearTimeout(S.recheckTimer);
      break;
    case 'devices': sendDevices(); break;
    case 'phone_info': savePhoneInfo(S.current.ip, message); break;
    case 'phones': closeRemote(); break;
    case 'switch': {
      const target = S.phones.find((p) => p.ip === message.ip && p.online);
      if (target) connect(target);
      break;
    }
    default: break;
  }
}

function onHello(source, origin) {
  startLanDiscovery();
  S.helloed = true;
  clearTimeout(S.loadTimer);
  clearTimeout(S.retryTimer);
  hideDial();
  const reply = (message) => {
    try {
      source.postMessage(message, origin);
    } catch (err) {
      // That page is gone.
    }
  };
  if (S.safeArea) reply(Object.assign({}, S.safeArea, { type: 'safe_area' }));
  if (S.ownKeyboard) reply({ type: 'native_keyboard_ready' });
  if (S.keyboardInset !== null) reply({ type: 'keyboard_inset', bottom: S.keyboardInset });
  reply({ type: 'language', lang: S.langPref });
  reply({ type: 'version', version: S.appVersion, appUpdates: true });
  const phone = S.current;
  api('/api/pin?ip=' + enc(phone.ip)).then((answer) => {
    if (answer && typeof answer.pin === 'string' && answer.pin) {
      recordPin(phone.ip, answer.pin);
      reply({ type: 'phone_pin', pin: answer.pin });
    }
  }, () => {});
  const token = api('/api/token?ip=' + enc(phone.ip)).then((a) => (a && typeof a.token === 'string' ? a.token : ''), () => '');
  Promise.all([token, loadLocalDevice()]).then(([tokenText, device]) => {
    if (device) reply({ type: 'device', device });
    reply({ type: 'token', token: tokenText });
    if (S.current === phone && S.currentOrigin === origin) recoverRoute();
  });
  sendDevices();
}

function recoverRoute() {
  if (!S.current || !S.helloed || S.routeReq === S.dialGen) return;
  clearTimeout(S.recheckTimer);
  const generation = S.dialGen;
  S.routeReq = generation;
  const asking = api('/api/route', { ip: S.current.ip });
  asking.then((answer) => {
    if (generation !== S.dialGen) return;
    if (answer && typeof answer.endpoint === 'string' && answer.endpoint) {
      S.routeEndpoint = answer.endpoint;
      sendDevices();
      if (answer.changed === true) postToPhone({ type: 'route_changed' });
    }
  }, () => {}).finally(() => {
    if (S.routeReq === generation) S.routeReq = -1;
  });
}

function onNetworkChanged() {
  if (!S.current) return;
  if (S.helloed) {
    postToPhone({ type: 'network_changed' });
    recoverRoute();
  } else {
    connect(S.current, S.dialTry + 1);
  }
}

function updatePhones(list) {
  const online = (phones, ip) => phones.some((p) => p.ip === ip && p.online);
  const wasOnline = S.current ? online(S.phones, S.current.ip) : false;
  const lanBefore = new Set(S.phones.filter((p) => p.online && p.route === 'lan').map((p) => p.ip));
  S.phones = list;
  if (S.homeScreen && S.pinsLoaded) S.stored = S.stored.filter((s) => !list.some((p) => p.ip === s.ip));
  sendDevices();
  if (!S.current) return;
  const endpointOnline = list.some((p) => p.online && p.ip === S.routeEndpoint);
  const newLan = list.some((p) => p.online && p.route === 'lan' && !lanBefore.has(p.ip));
  if (!endpointOnline || newLan) {
    clearTimeout(S.recheckTimer);
    S.recheckTimer = setTimeout(recoverRoute, ROUTE_RECHECK_MS);
  } else if (!wasOnline && online(list, S.current.ip)) {
    onNetworkChanged();
  }
}

function onPhonePin(message) {
  const ip = typeof message.ip === 'string' ? message.ip : '';
  if (!ip) return;
  const pin = typeof message.pin === 'string' ? message.pin : '';
  if (pin && !S.pins.has(ip) && S.adding && !S.lanPairing && S.pairPane !== 'catWait') showAddDevice(false, false);
  recordPin(ip, pin);
  if (pin && S.current && S.current.ip === ip) postToPhone({ type: 'phone_pin', pin });
}

function onPinMismatch(message) {
  closeRemote();
  const ip = typeof message.ip === 'string' ? message.ip : '';
  const oldPin = typeof message.oldPin === 'string' ? message.oldPin : '';
  const newPin = typeof message.newPin === 'string' ? message.newPin : '';
  if (ip && (oldPin || newPin)) {
    openPinSheet({ mode: 'mismatch', ip, name: typeof message.name === 'string' ? message.name : '', oldPin, newPin });
  } else {
    setPhonesError(t('pinChanged'));
  }
}

// ---------------------------------------------------------------- security check sheet

function sheetName(trust) {
  return pretty(trust.name) || trust.ip;
}

function openPinSheet(trust) {
  S.pendingTrust = trust;
  if ($('pin-alert').hidden) S.sheetReturn = document.activeElement;
  renderPinAlert();
  $('pin-alert').hidden = false;
  $('controller-page').inert = true;
  $('pin-cancel').focus();
}

function renderPinAlert() {
  const trust = S.pendingTrust;
  if (!trust) return;
  const first = trust.mode === 'first';
  const name = sheetName(trust);
  $('pin-alert').classList.toggle('mismatch', !first);
  $('pin-alert-icon').classList.toggle('danger', !first);
  setText($('pin-alert-title'), t(first ? 'pinFirstTitle' : 'pinAlertTitle', { name }));
  setText($('pin-alert-desc'), t(first ? 'pinFirstDesc' : 'pinAlertDesc'));
  $('pin-old-row').hidden = first;
  setText($('pin-old'), formatPin(trust.oldPin));
  setText($('pin-new'), formatPin(trust.newPin));
  setText($('pin-check-hint'), t(first ? 'pinFirstHint' : 'pinCheckHint'));
  const cancel = $('pin-cancel');
  setText(cancel, t(first ? 'pinFirstCancel' : 'pinKeepBlocked'));
  cancel.className = 'btn ' + (first ? 'btn-secondary' : 'btn-primary');
  const trustButton = $('pin-trust');
  setText(trustButton, t(first ? 'pinFirstTrust' : 'pinTrustNew'));
  trustButton.className = 'btn ' + (first ? 'btn-primary' : 'btn-danger');
  trustButton.hidden = !trust.newPin;
  // After a key change the safe choice comes first, on screen and in tab order.
  if (first) cancel.parentElement.append(cancel);
  else cancel.parentElement.prepend(cancel);
}

function closePinSheet(restoreFocus) {
  S.pendingTrust = null;
  $('pin-alert').hidden = true;
  $('controller-page').inert = !$('prefs').hidden;
  const back = S.sheetReturn;
  S.sheetReturn = null;
  if (restoreFocus !== false && back && document.contains(back) && typeof back.focus === 'function') back.focus();
  if (restoreFocus !== false && (!back || !document.contains(back) || back === document.body)) $('add-device').focus();
}

async function trustPending() {
  const trust = S.pendingTrust;
  if (!trust || !trust.newPin) return;
  if (trust.mode === 'mismatch' && !window.confirm(t('pinTrustConfirm', { code: formatPin(trust.newPin) }))) return;
  try {
    await api('/api/pin/reset', { ip: trust.ip, newPin: trust.newPin });
  } catch (err) {
    closePinSheet();
    setPhonesError(t('pinChanged'));
    return;
  }
  recordPin(trust.ip, trust.newPin);
  closePinSheet(false);
  const listed = S.phones.find((p) => p.ip === trust.ip);
  connect(listed || { ip: trust.ip, name: sheetName(trust), online: true, route: '' });
}

// ---------------------------------------------------------------- add-device page frame

const PAIR_PANES = {
  choice: 'pair-choice',
  scan: 'pair-scan-page',
  code: 'pair-code-page',
  account: 'pair-account-page',
  catWait: 'pair-cat-wait-page',
  verify: 'pair-verify-page',
};
const PAIR_STATUS_LINES = ['lan-status', 'pair-code-status', 'pair-cat-code-status', 'pair-verify-status'];
const LAN_INVITE_PREFIX = 'pelmora://lan?';
const LAN_INVITE_MAX = 256;
const CAT_INVITE_PREFIX = 'pelmora://duvurad?';
const CAT_INVITE_MAX = 2400;
const QR_FILE_MAX = 12 * 1024 * 1024;
const HOST_IMAGE_MAX = 2000000;
const QR_PIXELS_MAX = 40000000;
const QR_SIDE = 960;
const QR_SCAN_MS = 250;
const PAIR_SEARCH_MS = 5000;
const CAT_DEADLINE_MS = 185000;
const CAT_POLL_MS = 1000;

// The pairing page's own state; the frame's (pane, channel, running flag) is in S.
const P = {
  cameraGen: 0,
  camera: null,
  scanTimer: 0,
  hostRead: null,
  searching: false,
  searchTimer: 0,
  selected: '',
  pending: null,
  chooserSignature: '',
  catGen: 0,
  catJob: '',
  catDeadline: 0,
  catTimer: 0,
  catState: 'connecting',
  catVerification: '',
  canvas: null,
};

// What a scanned text starts on the channel: 'duvurad', 'lan', or '' when it is no
// invitation of that channel.
function scannedInvitation(text, channel) {
  if (typeof text !== 'string') return '';
  if (channel === 'duvurad') return text.startsWith(CAT_INVITE_PREFIX) && text.length <= CAT_INVITE_MAX ? 'duvurad' : '';
  return text.startsWith(LAN_INVITE_PREFIX) && text.length <= LAN_INVITE_MAX ? 'lan' : '';
}

// The size a picture is decoded at, or null when it is not decoded at all.
function qrDecodeSize(width, height) {
  const w = Number(width);
  const h = Number(height);
  if (!(w > 0 && h > 0) || w * h > QR_PIXELS_MAX) return null;
  const scale = Math.min(1, QR_SIDE / Math.max(w, h));
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

function pairingCode(value) {
  return String(value == null ? '' : value).replace(/\D+/g, '').slice(0, 6);
}

function isPinText(pin) {
  return typeof pin === 'string' && /^[0-9a-f]{64}$/.test(pin);
}

// The phones a typed code can go to, and the one it goes to ('' for none yet).
function pairingCandidates(phones) {
  return (Array.isArray(phones) ? phones : []).filter((p) => p && p.online && p.route === 'lan' && typeof p.ip === 'string' && p.ip);
}

function pairingTarget(candidates, selected) {
  if (candidates.length === 1) return candidates[0].ip;
  return candidates.some((p) => p.ip === selected) ? selected : '';
}

// The trimmed accountless invitation a pasted text holds, or '' when it holds none.
function pastedInvitation(text) {
  const trimmed = String(text == null ? '' : text).trim();
  return trimmed.startsWith(CAT_INVITE_PREFIX) && trimmed.length <= CAT_INVITE_MAX ? trimmed : '';
}

// The waiting pane's look for an accountless state.
function catWaitView(state) {
  const views = {
    connecting: { icon: 'spinner', title: 'pairCatConnectingTitle', text: 'pairCatConnecting', live: true },
    waiting: { icon: 'shield', title: 'pairCatWaitingTitle', text: 'pairCatWaiting', live: true },
    expired: { icon: 'error', title: 'pairCatFailedTitle', text: 'pairCatInvalid', live: false },
    mismatch: { icon: 'error', title: 'pairCatFailedTitle', text: 'pairCatMismatch', live: false },
  };
  return views[state] || { icon: 'error', title: 'pairCatFailedTitle', text: 'pairCatFailed', live: false };
}

function pairPaneTitle(pane) {
  if (pane === 'scan' || pane === 'code') return t(S.pairChannel === 'duvurad' ? 'pairCatTitle' : 'pairNearbyTitle');
  if (pane === 'catWait') return t(catWaitView(P.catState).title);
  return t({ choice: 'addDevice', account: 'pairAccountTitle', verify: 'pairVerifyTitle' }[pane]);
}

function pairStatus(id, text, error) {
  const el = $(id);
  setText(el, text || '');
  el.classList.toggle('error', !!text && !!error);
}

function onLanCodePane() {
  return S.adding && S.pairPane === 'code' && S.pairChannel !== 'duvurad';
}

function showAddDevice(open, focus) {
  if (S.adding === open) return;
  S.adding = open;
  showPairPane('choice', false);
  $('device-home').hidden = open;
  $('add-device-page').hidden = !open;
  if (open) renderTailStatus();
  if (focus) (open ? $('connection-heading') : $('add-device')).focus();
}

function showPairPane(pane, focus) {
  stopLanCamera();
  for (const id of PAIR_STATUS_LINES) pairStatus(id, '');
  stopPairSearch();
  if (S.pairPane === 'catWait' && pane !== 'catWait') cancelDuvuradPairing();
  if (S.pairPane === 'code' && pane !== 'verify') $('pair-cat-invite').value = '';
  if (pane === 'choice') {
    $('pair-code').value = '';
    P.selected = '';
  }
  S.pairPane = pane;
  if (pane !== 'verify') P.pending = null;
  for (const [name, id] of Object.entries(PAIR_PANES)) $(id).hidden = name !== pane;
  paintPairFrame();
  if (focus !== false) $('connection-heading').focus();
  if (pane === 'account') renderTailStatus();
  if (pane === 'code') {
    const accountless = S.pairChannel === 'duvurad';
    $('pair-cat-form').hidden = !accountless;
    $('pair-code-form').hidden = accountless;
    $('pair-device-row').hidden = true;
    P.chooserSignature = '';
    if (accountless) $('pair-cat-submit').disabled = !$('pair-cat-invite').value.trim();
    else beginLanDiscovery();
  }
  paintPairButtons();
}

// The header, tabs and footnote of the current pane; also after a language change,
// which puts the document's default texts back.
function paintPairFrame() {
  const pane = S.pairPane;
  const tabbed = pane === 'scan' || pane === 'code';
  const accountless = S.pairChannel === 'duvurad';
  $('pair-method-tabs').hidden = !tabbed;
  seg($('pair-method-tabs'), pane);
  setText($('pair-enter-code'), t(accountless ? 'pairCatPaste' : 'pairCodeEntry'));
  setText($('pair-scan-foot'), t(accountless ? 'pairScanFootCat' : 'pairScanFootLan'));
  setText($('connection-heading'), pairPaneTitle(pane));
  const cancels = pane === 'catWait' && catWaitView(P.catState).live;
  setText($('pair-back-label'), t(cancels ? 'cancel' : 'back'));
  if (pane === 'catWait') paintCatWait();
}

function backFromPairing() {
  if (S.pairPane === 'choice') showAddDevice(false, true);
  else if (S.pairPane === 'verify') showPairPane('code');
  else if (S.pairPane === 'catWait') showPairPane(S.returnPane || 'scan');
  else showPairPane('choice');
}

// Everything of the page that follows the page state: from every render.
function renderPairing() {
  if (!S.adding) return;
  paintPairFrame();
  renderPairingPhones();
}

// ---------------------------------------------------------------- pairing: QR reading

function scanAllowed() {
  return S.adding && S.pairPane === 'scan' && !S.lanPairing && !P.hostRead;
}

function hostReadsQR() {
  return typeof window.pmNativePairingQR !== 'undefined';
}

function stopLanCamera() {
  P.cameraGen += 1;
  if (P.hostRead) {
    const camera = P.hostRead.source === 'camera';
    P.hostRead = null;
    if (camera) tellHost({ type: 'lan_qr_camera_cancel' });
  }
  clearInterval(P.scanTimer);
  P.scanTimer = 0;
  if (P.camera) {
    for (const track of P.camera.getTracks()) track.stop();
    P.camera = null;
  }
  const video = $('lan-preview');
  if (video.srcObject) video.srcObject = null;
  $('lan-preview-wrap').hidden = true;
  $('lan-placeholder').hidden = false;
}

async function scanPairingCamera() {
  if (!scanAllowed()) return;
  stopLanCamera();
  pairStatus('lan-status', '');
  if (hostReadsQR()) {
    readMacPairingQR('camera');
    return;
  }
  const generation = P.cameraGen;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: false, video: { facingMode: { ideal: 'environment' } } });
  } catch (err) {
    if (generation === P.cameraGen) pairStatus('lan-status', t('lanCameraOff'), true);
    return;
  }
  if (generation !== P.cameraGen) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  P.camera = stream;
  const video = $('lan-preview');
  video.srcObject = stream;
  video.play().catch(() => {});
  $('lan-placeholder').hidden = true;
  $('lan-preview-wrap').hidden = false;
  P.scanTimer = setInterval(() => {
    if (generation !== P.cameraGen || video.readyState < 2) return;
    const text = decodeLanQR(video, video.videoWidth, video.videoHeight);
    if (text) pairLanQR(text);
  }, QR_SCAN_MS);
}

function choosePairingImage() {
  if (!scanAllowed()) return;
  stopLanCamera();
  pairStatus('lan-status', '');
  if (hostReadsQR()) readMacPairingQR('image');
  else if (!(/Android/i.test(navigator.userAgent) && tellHost({ type: 'lan_qr_file' }))) $('lan-file').click();
}

function onPairingFile(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file || !S.adding || S.pairPane !== 'scan') return;
  if (file.size > QR_FILE_MAX) {
    pairStatus('lan-status', t('lanQrInvalid'), true);
    return;
  }
  const url = URL.createObjectURL(file);
  scanLanImage(url).finally(() => URL.revokeObjectURL(url));
}

async function scanLanImage(url) {
  if (!S.adding || S.pairPane !== 'scan' || S.lanPairing) return;
  const generation = P.cameraGen;
  let text = '';
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    text = decodeLanQR(image, image.naturalWidth, image.naturalHeight);
  } catch (err) {
    text = '';
  }
  if (generation !== P.cameraGen) return;
  if (text) pairLanQR(text);
  else pairStatus('lan-status', t('lanQrInvalid'), true);
}

// The text of the QR code in a picture (an image or a video frame), '' when none.
function decodeLanQR(source, width, height) {
  const size = qrDecodeSize(width, height);
  if (!size || typeof window.jsQR !== 'function') return '';
  try {
    if (!P.canvas) P.canvas = document.createElement('canvas');
    const canvas = P.canvas;
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(source, 0, 0, size.width, size.height);
    const pixels = context.getImageData(0, 0, size.width, size.height);
    const found = window.jsQR(pixels.data, size.width, size.height, { inversionAttempts: 'dontInvert' });
    return found && typeof found.data === 'string' ? found.data : '';
  } catch (err) {
    return '';
  }
}

function readMacPairingQR(source) {
  const request = P.cameraGen;
  const camera = source === 'camera';
  if (tellHost({ type: 'lan_qr_read', source, request, channel: S.pairChannel })) {
    P.hostRead = { request, source };
    pairStatus('lan-status', t(camera ? 'lanCameraOpening' : 'lanImageReading'));
  } else {
    pairStatus('lan-status', t(camera ? 'lanCameraOff' : 'lanQrInvalid'), true);
  }
}

function onHostQRResult(request, status, invitation) {
  if (!P.hostRead || Number(request) !== P.hostRead.request || !S.adding || S.pairPane !== 'scan') return;
  P.hostRead = null;
  if (status === 'found' && typeof invitation === 'string') pairLanQR(invitation);
  else if (status === 'denied') pairStatus('lan-status', t('lanCameraDenied'), true);
  else if (status === 'invalid') pairStatus('lan-status', t('lanQrInvalid'), true);
  else if (status === 'cancelled') pairStatus('lan-status', '');
  else pairStatus('lan-status', t('lanCameraOff'), true);
}

function onHostImage(base64) {
  if (typeof base64 !== 'string' || base64.length > HOST_IMAGE_MAX) return;
  if (!base64) {
    if (S.adding && S.pairPane === 'scan') pairStatus('lan-status', t('lanQrInvalid'), true);
    return;
  }
  scanLanImage('data:image/jpeg;base64,' + base64);
}

function pairLanQR(text) {
  const kind = scannedInvitation(text, S.pairChannel);
  if (kind === 'duvurad') {
    startDuvuradPairing(text, 'qr');
  } else if (kind === 'lan') {
    submitLANPairing({ invitation: text });
  } else {
    stopLanCamera();
    pairStatus('lan-status', t('lanQrInvalid'), true);
  }
}

// ---------------------------------------------------------------- pairing: local network

function setLanPairing(running) {
  S.lanPairing = running;
  paintPairButtons();
}

function paintPairButtons() {
  const running = S.lanPairing;
  $('lan-camera').disabled = running;
  $('lan-image').disabled = running;
  $('pair-verify-confirm').disabled = running || !P.pending;
  $('pair-code-submit').disabled = running || !P.selected || !/^[0-9]{6}$/.test($('pair-code').value);
}

async function submitLANPairing(payload) {
  if (!S.adding || S.lanPairing) return;
  stopLanCamera();
  setLanPairing(true);
  const generation = P.cameraGen;
  const byCode = !payload.invitation;
  const line = byCode ? 'pair-verify-status' : 'lan-status';
  pairStatus(line, t('lanPairing'));
  try {
    const phone = await api('/api/lan/pair', Object.assign({}, payload, { channel: 'lan' }));
    if (phone && typeof phone.displayName === 'string' && phone.displayName && typeof phone.ip === 'string') {
      savePhoneInfo(phone.ip, { name: phone.displayName, model: phone.model });
    }
    if (generation === P.cameraGen) {
      setLanPairing(false);
      showAddDevice(false, true);
    }
  } catch (err) {
    if (generation === P.cameraGen) {
      if (byCode && err.status === 412) P.pending = null;
      let key = 'lanPairFailed';
      if (byCode) key = err.status === 412 ? 'pairKeyMismatch' : err.status === 404 ? 'pairPhoneMissing' : 'pairCodeFailed';
      pairStatus(line, t(key), true);
    }
  }
  setLanPairing(false);
  renderPairingPhones();
}

function beginLanDiscovery() {
  stopPairSearch();
  P.searching = true;
  P.searchTimer = setTimeout(() => {
    P.searchTimer = 0;
    P.searching = false;
    renderPairingPhones();
  }, PAIR_SEARCH_MS);
  startLanDiscovery();
  renderPairingPhones();
}

function stopPairSearch() {
  clearTimeout(P.searchTimer);
  P.searchTimer = 0;
  P.searching = false;
}

function pairingName(phone) {
  return (typeof phone.displayName === 'string' && phone.displayName) || phone.name || phone.ip;
}

function renderPairingPhones() {
  if (!onLanCodePane()) return;
  const candidates = pairingCandidates(S.phones);
  const target = pairingTarget(candidates, P.selected);
  P.selected = target;
  const many = candidates.length > 1;
  $('pair-device-row').hidden = !many;
  if (many) {
    const signature = JSON.stringify([S.lang, target, candidates.map((p) => [p.ip, pairingName(p)])]);
    if (signature !== P.chooserSignature) {
      P.chooserSignature = signature;
      const list = $('pair-device-list');
      list.textContent = '';
      for (const phone of candidates) {
        const row = make('label', 'row radio-row');
        const radio = make('input');
        radio.type = 'radio';
        radio.name = 'pair-device';
        radio.value = phone.ip;
        radio.checked = phone.ip === target;
        const text = make('span', 'row-text');
        text.append(make('span', 'row-title', pairingName(phone)), make('span', 'row-sub', phone.ip));
        row.append(radio, text);
        list.append(row);
      }
    }
  } else {
    P.chooserSignature = '';
  }
  const single = candidates.length === 1 ? candidates[0] : null;
  $('pair-target-bar').hidden = !single;
  if (single) setText($('pair-target-name'), pairingName(single) + ' · ' + single.ip);
  const none = candidates.length === 0;
  $('pair-discovery-box').hidden = !none;
  if (none) {
    $('pair-discovery-spinner').hidden = !P.searching;
    $('pair-rediscover').hidden = P.searching;
    setText($('pair-discovery-status'), t(P.searching ? 'pairFinding' : 'pairNoPhones'));
  }
  paintPairButtons();
}

function onPairCodeInput() {
  const field = $('pair-code');
  const code = pairingCode(field.value);
  if (field.value !== code) field.value = code;
  pairStatus('pair-code-status', '');
  renderPairingPhones();
}

async function submitPairCode() {
  const code = $('pair-code').value;
  const ip = P.selected;
  if (!ip || !/^[0-9]{6}$/.test(code) || !onLanCodePane() || S.lanPairing) return;
  stopLanCamera();
  pairStatus('lan-status', '');
  setLanPairing(true);
  const reading = t('pairChecking');
  pairStatus('pair-code-status', reading);
  const generation = P.cameraGen;
  let pin = '';
  let answered = false;
  try {
    const answer = await api('/api/lan/verify', { ip, channel: 'lan' });
    pin = answer && answer.pin;
    answered = true;
  } catch (err) {
    answered = false;
  }
  const current = generation === P.cameraGen && P.selected === ip && $('pair-code').value === code;
  setLanPairing(false);
  if (current) {
    if (answered && isPinText(pin)) {
      P.pending = { ip, code, pin };
      showPairPane('verify');
      setText($('pair-verification-code'), formatPin(pin));
    } else {
      pairStatus('pair-code-status', t('pairPhoneMissing'), true);
    }
  }
  if (onLanCodePane()) {
    renderPairingPhones();
    if ($('pair-code-status').textContent === reading) pairStatus('pair-code-status', '');
  }
  paintPairButtons();
}

function confirmVerification() {
  if (!P.pending || S.pairPane !== 'verify') return;
  const { ip, code, pin } = P.pending;
  submitLANPairing({ ip, code, pin });
}

// ---------------------------------------------------------------- pairing: accountless

function onInviteInput() {
  $('pair-cat-submit').disabled = !$('pair-cat-invite').value.trim();
  pairStatus('pair-cat-code-status', '');
}

function submitInvitation() {
  if (!S.adding || S.pairPane !== 'code' || S.pairChannel !== 'duvurad') return;
  const invitation = pastedInvitation($('pair-cat-invite').value);
  if (!invitation) {
    pairStatus('pair-cat-code-status', t('pairCatCodeInvalid'), true);
    return;
  }
  startDuvuradPairing(invitation, 'code');
}

async function startDuvuradPairing(invitation, via) {
  const from = via === 'qr' ? 'scan' : 'code';
  if (!S.adding || S.pairChannel !== 'duvurad' || S.pairPane !== from) return;
  S.returnPane = from;
  P.catState = 'connecting';
  P.catVerification = '';
  showPairPane('catWait');
  P.catGen += 1;
  const generation = P.catGen;
  P.catDeadline = Date.now() + CAT_DEADLINE_MS;
  showDuvuradPairing({ state: 'connecting' });
  let answer;
  try {
    answer = await api('/api/duvurad/invite', { action: 'start', invitation, via });
  } catch (err) {
    if (generation === P.catGen && S.adding && S.pairPane === 'catWait') showDuvuradPairing({ state: err.status === 400 ? 'expired' : 'failed' });
    return;
  }
  const id = answer && typeof answer.id === 'string' ? answer.id : '';
  if (generation !== P.catGen || !S.adding || S.pairPane !== 'catWait') {
    if (id) cancelJob(id);
    return;
  }
  if (!id) {
    showDuvuradPairing({ state: 'failed' });
    return;
  }
  P.catJob = id;
  pollDuvuradPairing();
}

async function pollDuvuradPairing() {
  clearTimeout(P.catTimer);
  P.catTimer = 0;
  const id = P.catJob;
  if (!id || !S.adding || S.pairPane !== 'catWait') return;
  if (Date.now() >= P.catDeadline) {
    cancelDuvuradPairing();
    showDuvuradPairing({ state: 'expired' });
    return;
  }
  let answer = null;
  try {
    answer = await api('/api/duvurad/invite', { action: 'status', id });
  } catch (err) {
    answer = null;
  }
  if (P.catJob !== id || !S.adding || S.pairPane !== 'catWait') return;
  if (answer && typeof answer.state === 'string') {
    showDuvuradPairing(answer);
    if (answer.state !== 'waiting' && answer.state !== 'connecting') return;
  }
  P.catTimer = setTimeout(pollDuvuradPairing, CAT_POLL_MS);
}

function cancelJob(id) {
  api('/api/duvurad/invite', { action: 'cancel', id }).catch(() => {});
}

function cancelDuvuradPairing() {
  P.catGen += 1;
  clearTimeout(P.catTimer);
  P.catTimer = 0;
  const id = P.catJob;
  P.catJob = '';
  if (id) cancelJob(id);
}

function showDuvuradPairing(answer) {
  if (answer.state === 'paired') {
    const phone = answer.phone;
    if (phone && typeof phone.displayName === 'string' && phone.displayName && typeof phone.ip === 'string') {
      savePhoneInfo(phone.ip, { name: phone.displayName, model: phone.model });
    }
    showAddDevice(false, true);
    return;
  }
  P.catState = answer.state;
  P.catVerification = typeof answer.verification === 'string' ? answer.verification : '';
  paintPairFrame();
}

function paintCatWait() {
  const view = catWaitView(P.catState);
  const waiting = P.catState === 'waiting';
  $('pair-cat-spinner-tile').hidden = view.icon !== 'spinner';
  $('pair-cat-shield-tile').hidden = view.icon !== 'shield';
  $('pair-cat-error-tile').hidden = view.icon !== 'error';
  setText($('pair-cat-title'), t(view.title));
  setText($('pair-cat-status'), t(view.text));
  $('pair-cat-code-panel').hidden = !waiting;
  setText($('pair-cat-verification'), waiting ? P.catVerification : '');
  $('pair-cat-wait-pill').hidden = !waiting;
  $('pair-cat-actions').hidden = view.live;
}

// ---------------------------------------------------------------- pairing: wiring

function wirePairing() {
  const on = (id, type, fn) => $(id).addEventListener(type, fn);
  on('lan-camera', 'click', scanPairingCamera);
  on('lan-image', 'click', choosePairingImage);
  on('lan-file', 'change', (e) => onPairingFile(e.currentTarget));
  on('pair-code', 'input', onPairCodeInput);
  on('pair-code-form', 'submit', submitPairCode);
  on('pair-rediscover', 'click', () => {
    if (onLanCodePane()) beginLanDiscovery();
  });
  on('pair-device-list', 'change', (e) => {
    if (e.target && e.target.name === 'pair-device') {
      P.selected = e.target.value;
      renderPairingPhones();
    }
  });
  on('pair-verify-confirm', 'click', confirmVerification);
  on('pair-cat-invite', 'input', onInviteInput);
  on('pair-cat-form', 'submit', submitInvitation);
  on('pair-cat-retry', 'click', () => showPairPane(S.returnPane || 'scan'));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) stopLanCamera();
  });
  window.addEventListener('pagehide', stopLanCamera);
}

// ---------------------------------------------------------------- pairing: account pane

// The account pane's tailnet status.
function renderTailStatus() {
  const state = S.tail.state;
  if (state === 'starting') {
    if (!S.tailSince) S.tailSince = Date.now();
  } else {
    S.tailSince = 0;
  }
  const ticking = state === 'starting' && S.adding && S.pairPane === 'account';
  if (ticking && !S.tailTicker) S.tailTicker = setInterval(renderTailStatus, 1000);
  if (!ticking && S.tailTicker) {
    clearInterval(S.tailTicker);
    S.tailTicker = 0;
  }
  if (state !== 'needs_login') S.loginInUse = '';
  const loginURL = state === 'needs_login' && typeof S.tail.url === 'string' ? S.tail.url : '';
  const waiting = !!loginURL && S.loginInUse === loginURL;
  let view;
  if (state === 'starting') {
    const seconds = Math.floor((Date.now() - S.tailSince) / 1000);
    view = ['warn', 'tailStarting', 'tailStarting', seconds >= 10 ? t('tailStartingHint', { seconds }) : t('tailStartingDetail')];
  } else if (state === 'error') {
    view = ['error', 'tailFailed', 'errorTitle', (typeof S.tail.message === 'string' && S.tail.message) || t('errorTitle')];
  } else if (state === 'needs_approval') {
    view = ['warn', 'tailApproval', 'tailApproval', t('tailApprovalDetail')];
  } else if (state === 'running') {
    view = ['ok', 'pairSignedInBadge', 'pairAccountSignedTitle', t('pairAccountReady')];
  } else if (waiting) {
    view = ['warn', 'tailWaiting', 'tailWaiting', t('signinWait')];
  } else {
    // Signed out with no way to sign in from here (the system's daemon refused to start a
    // login): the core's message says what the user can do instead.
    const told = state === 'needs_login' && !loginURL && typeof S.tail.message === 'string' ? S.tail.message : '';
    view = ['', 'tailSignedOut', 'pairAccountSetupTitle', told || t('tailSetup')];
  }
  const [tone, pill, heading, detail] = view;
  for (const id of ['tail-pill', 'tail-tile']) {
    const el = $(id);
    el.classList.toggle('ok', tone === 'ok');
    el.classList.toggle('warn', tone === 'warn');
    el.classList.toggle('error', tone === 'error');
  }
  $('tail-dot').classList.toggle('pulse', tone === 'ok' || tone === 'warn');
  setText($('tail-status'), t(pill));
  setText($('tail-heading'), t(heading));
  setText($('tail-detail'), detail);
  $('open-login').hidden = !loginURL;
  $('error-retry').hidden = state !== 'error';
  $('account-done').hidden = state !== 'running';
  $('pair-account-badge').hidden = state !== 'running';
}

function signOut() {
  if (!window.confirm(t('signOutAsk'))) return;
  if (S.refreshReq) S.refreshReq.abort.abort();
  S.refreshReq = null;
  setRefreshStatus('');
  togglePrefs(false);
  S.pins = new Map();
  S.pinsCache = [];
  writeStore('local', 'last-phone', '');
  writeStore('local', 'tokens', '');
  S.lastPhone = '';
  api('/api/logout', {}).catch(() => {});
  if (S.homeScreen) {
    writeStore('local', 'ios-home-snapshot', '');
    S.storedHomeText = '';
    S.stored = [];
    S.phones = S.phones.filter((p) => p.route === 'lan');
    S.ready = false;
  }
  S.tail = { state: 'starting' };
  render();
  $('open-prefs').focus();
}

function restartTailnet() {
  const previous = S.tail;
  const starting = { state: 'starting' };
  S.tail = starting;
  render();
  api('/api/restart', {}).catch(() => {
    if (S.tail === starting) {
      S.tail = previous;
      render();
    }
  });
}

// ---------------------------------------------------------------- settings sheet frame

const PREFS_PAGES = {
  root: { id: 'prefs-root', title: 'settings', parent: '' },
  language: { id: 'prefs-language', title: 'language', parent: 'root' },
  security: { id: 'prefs-security', title: 'securityTitle', parent: 'root' },
  about: { id: 'prefs-about', title: 'aboutTitle', parent: 'root' },
  shortcuts: { id: 'prefs-shortcuts', title: 'shortcutsTitle', parent: 'about' },
  privacy: { id: 'prefs-privacy', title: 'privacyTitle', parent: 'about' },
  licenses: { id: 'prefs-licenses', title: 'licensesTitle', parent: 'about' },
  'license-detail': { id: 'prefs-license-detail', title: 'licensesTitle', parent: 'licenses' },
};

// What the dialog says and offers for each kind of update file.
const UPDATE_ACTIONS = {
  windows: { instructions: 'updateWindows', button: 'updateInstall' },
  open: { instructions: 'updateMac', button: 'updateOpen' },
  linux: { instructions: 'updateLinux', button: 'updateFolder' },
  share: { instructions: 'updateIOS', button: 'updateShare' },
  install: { instructions: '', button: 'updateInstall' },
};

const UPDATE_MESSAGES = {
  ready: 'updateReady',
  opening: 'updateVerifying',
  download_failed: 'updateDownloadFailed',
  integrity: 'updateIntegrity',
  invalid_apk: 'updateInvalidApk',
  invalid_publisher: 'updateInvalidPublisher',
  permission: 'updatePermission',
  open_failed: 'updateOpenFailed',
};

const UPDATE_STATUSES = {
  up_to_date: 'updateCurrent',
  no_release: 'updateNoRelease',
  no_asset: 'updateNoAsset',
  invalid: 'updateInvalid',
  unsupported: 'updateUnsupported',
  network: 'updateNetwork',
};

// Outcomes after which the downloaded file can no longer be handed over.
const UPDATE_FILE_LOST = ['open_failed', 'invalid_apk', 'invalid_publisher', 'integrity'];

// An update size: megabytes from 1,048,576 bytes on, else kilobytes, with at most one
// decimal in the given language's number format.
function formatSize(bytes, lang) {
  const n = Math.max(0, Number(bytes) || 0);
  const mega = n >= 1048576;
  const number = new Intl.NumberFormat(lang || 'en', { maximumFractionDigits: 1 }).format(mega ? n / 1048576 : n / 1024);
  return number + ' ' + (mega ? 'MB' : 'KB');
}

// Light markdown release notes as blocks: {kind: 'heading' | 'paragraph', text} and
// {kind: 'list', items}.
function releaseNoteBlocks(text) {
  const blocks = [];
  let list = null;
  for (const raw of String(text == null ? '' : text).split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (!line) continue;
    if (line.startsWith('- ')) {
      if (!list) {
        list = { kind: 'list', items: [] };
        blocks.push(list);
      }
      list.items.push(line.slice(2).replaceAll('**', '').trim());
      continue;
    }
    list = null;
    const heading = /^#{1,6} (.*)$/.exec(line);
    blocks.push(heading ? { kind: 'heading', text: heading[1].replaceAll('**', '').trim() } : { kind: 'paragraph', text: line.replaceAll('**', '') });
  }
  return blocks;
}

// The notes of an offer for a document language.
function offerNotes(offer, lang) {
  const notes = offer && offer.notes && typeof offer.notes === 'object' ? offer.notes : {};
  const value = notes[String(lang || '').toLowerCase().startsWith('zh') ? 'zh' : 'en'];
  return typeof value === 'string' ? value : '';
}

// An offer the page can show, or null.
function validOffer(offer) {
  if (!offer || typeof offer !== 'object') return null;
  if (typeof offer.version !== 'string' || !offer.version || typeof offer.name !== 'string' || !offer.name) return null;
  return {
    version: offer.version,
    name: offer.name,
    size: Number(offer.size) || 0,
    notes: offer.notes && typeof offer.notes === 'object' ? offer.notes : {},
    action: typeof offer.action === 'string' ? offer.action : '',
  };
}

// The About page's status line.
function updateStatusText(u, dict) {
  if (u.checking) return textOf(dict, 'updateChecking');
  if (u.offer) return textOf(dict, 'updateAvailable', { version: u.offer.version });
  return UPDATE_STATUSES[u.status] ? textOf(dict, UPDATE_STATUSES[u.status]) : '';
}

// What the open update dialog shows for the update state.
function updateDialogView(u, dict) {
  const downloading = !!u.download;
  const verifying = u.message === 'opening';
  const action = (u.offer && UPDATE_ACTIONS[u.offer.action]) || { instructions: '', button: 'updateInstall' };
  const progressText = textOf(dict, 'updateDownloading', { percent: u.percent, attempt: u.attempt });
  const failed = !!u.message && u.message !== 'ready' && u.message !== 'opening';
  return {
    title: u.offer ? textOf(dict, 'updateTitle', { version: u.offer.version }) : '',
    instructions: action.instructions ? textOf(dict, action.instructions) : '',
    progress: downloading ? Math.min(100, Math.max(0, u.percent)) / 100 : null,
    progressLabel: progressText,
    message: downloading ? progressText : UPDATE_MESSAGES[u.message] ? textOf(dict, UPDATE_MESSAGES[u.message]) : '',
    left: textOf(dict, downloading ? 'updateCancel' : u.file ? 'updateClose' : 'updateLater'),
    action: textOf(dict, u.file ? action.button : failed ? 'updateRetry' : 'updateDownload'),
    actionDisabled: downloading || verifying,
    failed: !downloading && failed,
  };
}

// Applies one line of the download stream to a download of `offer`; returns the final
// state, or '' while the download goes on.
function applyDownloadLine(u, offer, event) {
  if (!event || typeof event !== 'object' || typeof event.state !== 'string') return '';
  if (event.state === 'downloading') {
    const received = Number(event.received) || 0;
    u.percent = offer.size > 0 ? Math.min(100, Math.floor((100 * received) / offer.size)) : 0;
    if (Number(event.attempt) >= 1) u.attempt = Number(event.attempt);
    return '';
  }
  u.message = event.state;
  const current = u.offer && u.offer.version === offer.version && u.offer.name === offer.name;
  if (event.state === 'ready' && event.name === offer.name && current) u.file = offer.name;
  return event.state;
}

// The sheet's own state beside S: the title of the licence shown, and what the
// trusted-phone list was last drawn from.
const PREFS = { licenseTitle: '', pinsSignature: '' };

// The page's update state.
const U = {
  auto: true,
  checking: false,
  status: '',
  offer: null,
  download: null,
  file: '',
  message: '',
  percent: 0,
  attempt: 1,
  notesLang: '',
};

function togglePrefs(open, page, direct) {
  const sheet = $('prefs');
  if (open) {
    S.prefsDirect = !!direct;
    if (S.adding) {
      stopLanCamera();
      pairStatus('lan-status', '');
    }
    sheet.hidden = false;
    $('controller-page').inert = true;
    $('open-prefs').setAttribute('aria-expanded', 'true');
    showPrefsPage(page || 'root');
    if (!page || page === 'root') loadPins();
  } else {
    sheet.hidden = true;
    $('controller-page').inert = !$('pin-alert').hidden;
    $('open-prefs').setAttribute('aria-expanded', 'false');
    announceUpdateWhenIdle();
  }
}

function closePrefsDone() {
  togglePrefs(false);
  if (S.current) return;
  (S.adding ? $('connection-heading') : $('open-prefs')).focus();
}

function prefsBack() {
  const page = PREFS_PAGES[S.prefsPage];
  if ((S.prefsDirect && S.prefsPage === 'licenses') || !page.parent) closePrefsDone();
  else showPrefsPage(page.parent);
}

function showPrefsPage(name) {
  const page = Object.prototype.hasOwnProperty.call(PREFS_PAGES, name) ? name : 'root';
  S.prefsPage = page;
  for (const [key, info] of Object.entries(PREFS_PAGES)) $(info.id).hidden = key !== page;
  $(PREFS_PAGES[page].id).scrollTop = 0;
  $('prefs').scrollTop = 0;
  renderPrefsHeader();
  $('prefs-title').focus();
  if (page === 'security') loadPins();
  if (page === 'about') loadLocalDevice();
  if (page === 'licenses') loadLicenses();
}

function renderPrefsHeader() {
  const page = PREFS_PAGES[S.prefsPage];
  const title = S.prefsPage === 'license-detail' && PREFS.licenseTitle ? PREFS.licenseTitle : t(page.title);
  setText($('prefs-title'), title);
  $('prefs-back').hidden = !page.parent;
}

function renderPrefsMain() {
  const device = S.device;
  $('me-card').hidden = !device;
  if (device) {
    setText($('me-name'), withModel(device.name, device.model, S.lang));
    setText($('me-detail'), [device.os, S.appVersion ? 'Pelmora ' + S.appVersion : ''].filter(Boolean).join(' · '));
  }
  $('pref-account-row').hidden = S.tail.state !== 'running';
  setText($('pref-account-name'), t('signedIn', { name: device ? withModel(device.name, device.model, S.lang) : '' }));
  setText($('pref-pins-val'), S.pins.size ? t('secPinsCount', { n: S.pins.size }) : t('secPinsNone'));
  setText($('pins-count'), t('secPinsCount', { n: S.pins.size }));
  setText($('pref-version-val'), S.appVersion);
  const version = t('aboutVersion', { version: S.appVersion });
  setText($('about-version'), version);
  $('about-version').hidden = !version;
  renderPins();
  renderUpdates();
}

// ---- trusted phones

function pinEntries() {
  const cached = S.pinsCache.length ? S.pinsCache : [...S.pins].map(([ip, pin]) => {
    const listed = S.phones.find((p) => p.ip === ip);
    return { ip, pin, name: (listed && listed.name) || '' };
  });
  return cached.map((entry) => {
    const phone = S.phones.find((p) => p.ip === entry.ip) || { ip: entry.ip, name: entry.name };
    return { ip: entry.ip, code: formatPin(entry.pin), label: labelOf(phone, true) };
  });
}

function renderPins() {
  const entries = pinEntries();
  const signature = JSON.stringify([S.lang, entries]);
  const list = $('pins-list');
  list.hidden = !entries.length;
  $('pins-empty').hidden = !!entries.length;
  if (signature === PREFS.pinsSignature) return;
  PREFS.pinsSignature = signature;
  list.replaceChildren(...entries.map((entry) => {
    const item = make('li');
    item.dataset.ip = entry.ip;
    item.dataset.label = entry.label;
    const row = make('div', 'row pin-row');
    const shield = make('span', 'tile ok');
    shield.append(lineIcon(['M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6z', 'M9 12l2 2 4-4']));
    const text = make('span', 'row-text');
    text.append(make('span', 'row-title', entry.label), make('span', 'row-sub', entry.ip), make('span', 'code pin-code', entry.code));
    const actions = make('span', 'pin-actions');
    const copy = make('button', 'text-btn', t('copy'));
    copy.type = 'button';
    copy.dataset.act = 'copy';
    copy.dataset.code = entry.code;
    const remove = make('button', 'text-btn danger-text', t('removeTrust'));
    remove.type = 'button';
    remove.dataset.act = 'remove';
    actions.append(copy, remove);
    row.append(shield, text, actions);
    item.append(row);
    return item;
  }));
}

function onPinsClick(event) {
  const button = event.target.closest('button[data-act]');
  const item = button && button.closest('li[data-ip]');
  if (!item) return;
  if (button.dataset.act === 'copy') copyText(button.dataset.code, button);
  else removeTrust(item.dataset.ip, item.dataset.label);
}

async function removeTrust(ip, name) {
  if (!window.confirm(t('removeTrustAsk', { name }))) return;
  try {
    await api('/api/pin/reset', { ip, forget: true });
  } catch (err) {
    return;
  }
  recordPin(ip, '');
  render();
}

// A small line icon of the rows.
function lineIcon(paths, shapes) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const [tag, attrs] of shapes || []) {
    const shape = document.createElementNS(ns, tag);
    for (const [name, value] of Object.entries(attrs)) shape.setAttribute(name, value);
    svg.append(shape);
  }
  for (const d of paths) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// ---- the local computer

function loadLocalDevice() {
  if (S.device) return Promise.resolve(S.device).then(fillAboutDevice);
  if (!S.deviceLoading) {
    S.deviceLoading = api('/api/device').then((device) => {
      if (device && typeof device === 'object' && !Array.isArray(device)) {
        S.device = device;
        renderPlatform();
        render();
      }
      return S.device;
    }, () => null).finally(() => {
      S.deviceLoading = null;
    });
  }
  return S.deviceLoading.then(fillAboutDevice);
}

function fillAboutDevice(device) {
  if (device) {
    for (const [row, value, field] of [['about-name-row', 'about-device-name', 'name'], ['about-model-row', 'about-device-model', 'model'], ['about-os-row', 'about-device-os', 'os']]) {
      const text = typeof device[field] === 'string' ? device[field] : '';
      setText($(value), text);
      $(row).hidden = !text;
    }
  }
  return device;
}

const HANDHELD = ['android', 'ios', 'ipados'];

// Shortcut keys as a platform writes them.
function shortcutKeys(keys, platform) {
  if (!platform || platform === 'macos') return keys;
  return keys.replaceAll('⇧⌘', 'Ctrl+Shift+').replaceAll('⌘', 'Ctrl+');
}

function renderPlatform() {
  const platform = (S.device && typeof S.device.platform === 'string' && S.device.platform) || '';
  document.documentElement.classList.toggle('desktop', ['macos', 'windows', 'linux'].includes(platform));
  const drawing = platform === 'ipados'
    ? [['M12 18h.01'], [['rect', { x: '4', y: '2', width: '16', height: '20', rx: '2' }]]]
    : platform === 'android' || platform === 'ios'
      ? [['M11 18h2'], [['rect', { x: '7', y: '2', width: '10', height: '20', rx: '2' }]]]
      : [['M8 20h8M12 16v4'], [['rect', { x: '3', y: '4', width: '18', height: '12', rx: '2' }]]];
  $('me-icon').replaceChildren(lineIcon(drawing[0], drawing[1]));
  $('sc-keys').hidden = HANDHELD.includes(platform);
  for (const key of document.querySelectorAll('#sc-keys kbd')) {
    if (!key.dataset.keys) key.dataset.keys = key.textContent;
    setText(key, shortcutKeys(key.dataset.keys, platform));
  }
}

// ---- licence notices

function licenseTitle(name) {
  return String(name).replace(/\.txt$/i, '');
}

async function loadLicenses() {
  let files = [];
  try {
    const answer = await api('/api/licenses');
    if (answer && Array.isArray(answer.files)) files = answer.files.filter((f) => typeof f === 'string' && f);
  } catch (err) {
    files = [];
  }
  const list = $('licenses-list');
  list.replaceChildren(...files.map((name) => {
    const item = make('li');
    const row = make('button', 'row');
    row.type = 'button';
    row.dataset.name = name;
    row.append(make('span', 'row-title', licenseTitle(name)), make('span', 'chevron'));
    item.append(row);
    return item;
  }));
  list.hidden = !files.length;
  $('licenses-empty').hidden = !!files.length;
}

async function openLicense(name) {
  let answer;
  try {
    answer = await api('/api/licenses?name=' + enc(name));
  } catch (err) {
    return;
  }
  if (!answer || typeof answer.text !== 'string' || S.prefsPage !== 'licenses' || $('prefs').hidden) return;
  PREFS.licenseTitle = licenseTitle(name);
  $('license-text').textContent = answer.text;
  showPrefsPage('license-detail');
}

// ---- updates

async function checkUpdates(automatic) {
  if (U.checking || U.download || $('update-dialog').open) return;
  if (!automatic && U.offer) {
    showUpdate();
    return;
  }
  U.checking = true;
  renderUpdates();
  try {
    const answer = await api('/api/updates/check' + (automatic ? '?auto=1' : ''), {});
    const offer = validOffer(answer && answer.offer);
    if ((offer && offer.version) !== (U.offer && U.offer.version)) {
      U.file = '';
      U.message = '';
    }
    U.status = answer && typeof answer.status === 'string' ? answer.status : '';
    U.offer = offer;
  } catch (err) {
    U.status = 'network';
  }
  U.checking = false;
  renderUpdates();
  if (!automatic) {
    if (U.offer) showUpdate();
  } else {
    announceUpdateWhenIdle();
  }
}

function announceUpdateWhenIdle() {
  if (!U.auto || !U.offer || U.offer.version === readStore('local', 'pelmora-announced-update')) return;
  if (document.visibilityState !== 'visible' || S.current || S.adding) return;
  if (!$('prefs').hidden || !$('pin-alert').hidden) return;
  showUpdate();
}

function showUpdate() {
  const dialog = $('update-dialog');
  if (!U.offer || dialog.open) return;
  writeStore('local', 'pelmora-announced-update', U.offer.version);
  U.notesLang = '';
  renderReleaseNotes();
  dialog.showModal();
  renderUpdates();
}

function renderUpdates() {
  setText($('update-status'), updateStatusText(U, S.texts));
  $('check-update').disabled = U.checking;
  $('auto-update').setAttribute('aria-checked', U.auto ? 'true' : 'false');
  for (const id of ['open-prefs-dot', 'pref-update-dot', 'about-update-dot']) $(id).hidden = !U.offer;
  const dialog = $('update-dialog');
  if (!dialog.open || !U.offer) return;
  const view = updateDialogView(U, S.texts);
  setText($('update-title'), view.title);
  setText($('update-size'), formatSize(U.offer.size, document.documentElement.lang));
  if (U.notesLang !== document.documentElement.lang) renderReleaseNotes();
  setText($('update-instructions'), view.instructions);
  $('update-instructions').hidden = !view.instructions;
  const progress = $('update-progress');
  progress.hidden = view.progress === null;
  if (view.progress !== null) {
    progress.value = view.progress;
    progress.setAttribute('aria-label', view.progressLabel);
  }
  setText($('update-message'), view.message);
  $('update-message').classList.toggle('error', view.failed);
  setText($('update-later'), view.left);
  setText($('update-action'), view.action);
  $('update-action').disabled = view.actionDisabled;
}

// The notes go in as text only: they come from the release site.
function renderReleaseNotes() {
  const lang = document.documentElement.lang;
  U.notesLang = lang;
  const parts = releaseNoteBlocks(offerNotes(U.offer, lang)).map((block) => {
    if (block.kind === 'heading') return make('h3', 'notes-heading', block.text);
    if (block.kind === 'paragraph') return make('p', '', block.text);
    const list = make('ul');
    for (const item of block.items) list.append(make('li', '', item));
    return list;
  });
  $('update-notes').replaceChildren(...parts);
}

async function downloadUpdate() {
  if (U.download || !U.offer) return;
  if (U.file) {
    openUpdateFile();
    return;
  }
  const offer = U.offer;
  const abort = new AbortController();
  U.download = abort;
  U.message = '';
  U.percent = 0;
  U.attempt = 1;
  renderUpdates();
  let final = '';
  try {
    const response = await fetch('/api/updates/download', {
      method: 'POST',
      headers: { 'X-Key': S.key, 'Content-Type': 'application/json' },
      body: JSON.stringify({ version: offer.version }),
      cache: 'no-store',
      signal: abort.signal,
    });
    if (!response.ok || !response.body) throw new Error('HTTP ' + response.status);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let rest = '';
    while (!final) {
      const { done, value } = await reader.read();
      if (done) break;
      rest += decoder.decode(value, { stream: true });
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const line of lines) {
        let event;
        try {
          event = JSON.parse(line);
        } catch (err) {
          continue;
        }
        final = applyDownloadLine(U, offer, event);
        if (final) break;
      }
      renderUpdates();
    }
    if (final) reader.cancel().catch(() => {});
    else throw new Error('the download stream ended early');
  } catch (err) {
    if (!abort.signal.aborted) U.message = 'download_failed';
  }
  if (U.download === abort) U.download = null;
  renderUpdates();
  if (offer.action !== 'windows' && U.file && $('update-dialog').open && !abort.signal.aborted) openUpdateFile();
}

async function openUpdateFile() {
  if (!U.offer || !U.file || U.message === 'opening') return;
  const generation = S.updateGeneration;
  const offer = U.offer;
  const file = U.file;
  U.message = 'opening';
  renderUpdates();
  let outcome;
  try {
    const answer = await api('/api/updates/verify', { version: offer.version });
    if (generation !== S.updateGeneration || !$('update-dialog').open) return;
    if (answer && answer.state === 'ready' && answer.name === file) {
      if (tellHost({ type: 'open_update', name: file, version: offer.version })) return;
      outcome = 'open_failed';
    } else {
      outcome = answer && answer.state === 'integrity' ? 'integrity' : 'open_failed';
    }
  } catch (err) {
    if (generation !== S.updateGeneration || !$('update-dialog').open) return;
    outcome = 'open_failed';
  }
  settleUpdateOpening(outcome);
}

function settleUpdateOpening(result) {
  U.message = result === 'opened' ? 'ready' : String(result);
  if (UPDATE_FILE_LOST.includes(result)) U.file = '';
  renderUpdates();
}

// The host's answer to "open_update".
function pmUpdateOpened(result) {
  if (U.message === 'opening') settleUpdateOpening(result);
}

function closeUpdate() {
  S.updateGeneration += 1;
  if (U.download) U.download.abort();
  if (U.message === 'opening') U.message = 'ready';
  const dialog = $('update-dialog');
  if (dialog.open) dialog.close();
  renderUpdates();
}

function toggleAutoUpdates() {
  U.auto = !U.auto;
  writeStore('local', 'pelmora-auto-updates', U.auto ? 'on' : 'off');
  renderUpdates();
  if (U.auto) checkUpdates(true);
}

function wireSettings() {
  const on = (id, type, fn) => $(id).addEventListener(type, fn);
  U.auto = readStore('local', 'pelmora-auto-updates') !== 'off';
  setText($('open-website').querySelector('.row-value'), new URL(SITE_URL).host);
  on('check-update', 'click', () => checkUpdates(false));
  on('auto-update', 'click', toggleAutoUpdates);
  on('update-action', 'click', downloadUpdate);
  on('pins-list', 'click', onPinsClick);
  on('licenses-list', 'click', (e) => {
    const row = e.target.closest('button[data-name]');
    if (row) openLicense(row.dataset.name);
  });
  window.pmUpdateOpened = pmUpdateOpened;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    announceUpdateWhenIdle();
    if (U.auto) checkUpdates(true);
  });
  // A waiting announcement may open once the add-device page or the device view closes.
  const closed = new MutationObserver(() => {
    if ($('add-device-page').hidden && $('remote').hidden) announceUpdateWhenIdle();
  });
  for (const id of ['add-device-page', 'remote']) closed.observe($(id), { attributes: true, attributeFilter: ['hidden'] });
}

// ---------------------------------------------------------------- Escape, Back and focus

function closeTop() {
  if ($('update-dialog').open) {
    closeUpdate();
    return true;
  }
  if (!$('pin-alert').hidden) {
    closePinSheet();
    return true;
  }
  if (!$('prefs').hidden) {
    prefsBack();
    return true;
  }
  if (S.adding) {
    backFromPairing();
    return true;
  }
  return false;
}

function pmBack() {
  if (closeTop()) return true;
  if (S.current) {
    closeRemote();
    return true;
  }
  return false;
}

// Tab stays inside the open sheet.
function trapFocus(event) {
  const sheet = !$('pin-alert').hidden ? $('pin-alert') : !$('prefs').hidden ? $('prefs') : null;
  if (!sheet || event.key !== 'Tab') return;
  const focusable = [...sheet.querySelectorAll('button, [href], input, textarea, select, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);
  if (!focusable.length) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  if (!sheet.contains(document.activeElement)) {
    event.preventDefault();
    first.focus();
  } else if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

// ---------------------------------------------------------------- functions for the host

function defineHostFunctions() {
  window.pmBack = pmBack;
  window.pmRefreshState = () => {
    listen();
    if (!S.current) refreshDevices(true);
  };
  window.pmTunnelReady = (port) => {
    if (!S.pendingTunnel || Number(port) !== S.pendingTunnel.port) return;
    const url = S.pendingTunnel.url;
    S.pendingTunnel = null;
    $('phone-frame').src = url;
  };
  window.pmShowPhones = () => {
    if (S.current) closeRemote();
  };
  window.pmOpenSettings = () => {
    if (S.current && S.helloed) postToPhone({ type: 'open_settings' });
    else togglePrefs(true, 'root');
  };
  window.pmUnlockResult = (ok) => postToPhone({ type: 'unlock_result', ok: ok === true });
  window.pmSafeArea = (insets) => {
    S.safeArea = insets && typeof insets === 'object' ? Object.assign({}, insets) : null;
    if (S.safeArea) postToPhone(Object.assign({}, S.safeArea, { type: 'safe_area' }));
  };
  window.pmKeyboardInset = (bottom) => {
    S.keyboardInset = Number(bottom) || 0;
    postToPhone({ type: 'keyboard_inset', bottom: S.keyboardInset });
  };
  window.pmEnableNativeKeyboard = () => {
    S.ownKeyboard = true;
    postToPhone({ type: 'native_keyboard_ready' });
  };
  window.pmNativeInput = (input) => {
    if (input && typeof input === 'object') postToPhone(Object.assign({}, input, { type: 'native_input' }));
  };
  window.pmLanFound = (ip) => {
    if (typeof ip === 'string' && ip) api('/api/lan/discovered', { ip }).catch(() => {});
  };
  window.pmLanImage = onHostImage;
  window.pmMacPairingQRResult = onHostQRResult;
}

// ---------------------------------------------------------------- start-up

function takeShellKey() {
  const fromFragment = new URLSearchParams(window.location.hash.slice(1)).get('k') || '';
  const key = fromFragment || readStore('session', 'k');
  if (key) writeStore('session', 'k', key);
  if (window.location.hash || window.location.search) {
    window.history.replaceState(null, '', window.location.pathname || '/');
  }
  return key;
}

function wire() {
  const on = (id, type, fn) => $(id).addEventListener(type, fn);
  on('refresh-devices', 'click', () => refreshDevices(false));
  on('open-prefs', 'click', () => togglePrefs(true, 'root'));
  on('add-device', 'click', () => showAddDevice(true, true));
  on('hero-go', 'click', (e) => onPhoneChosen(e.currentTarget.dataset.ip));
  for (const id of ['phone-list', 'discovered-list']) {
    on(id, 'click', (e) => {
      const row = e.target.closest('button[data-ip]');
      if (row && !row.disabled) onPhoneChosen(row.dataset.ip);
    });
  }
  on('dial-cancel', 'click', closeRemote);
  on('dial-back', 'click', closeRemote);
  on('dial-retry', 'click', () => S.current && connect(S.current, 1));
  on('pin-cancel', 'click', () => closePinSheet());
  on('pin-close', 'click', () => closePinSheet());
  on('pin-trust', 'click', trustPending);
  on('add-device-back', 'click', backFromPairing);
  on('pair-nearby', 'click', () => { S.pairChannel = 'lan'; showPairPane('scan'); });
  on('pair-cat', 'click', () => { S.pairChannel = 'duvurad'; showPairPane('scan'); });
  on('pair-account', 'click', () => showPairPane('account'));
  on('pair-scan', 'click', () => showPairPane('scan'));
  on('pair-enter-code', 'click', () => showPairPane('code'));
  on('pair-verify-back', 'click', () => showPairPane('code'));
  on('open-login', 'click', () => {
    const url = typeof S.tail.url === 'string' ? S.tail.url : '';
    if (!url) return;
    S.loginInUse = url;
    openOutside(url);
    render();
  });
  // The pairing forms never leave the page.
  for (const id of ['pair-code-form', 'pair-cat-form']) on(id, 'submit', (e) => e.preventDefault());
  wirePairing();
  on('error-retry', 'click', restartTailnet);
  on('account-done', 'click', () => showAddDevice(false, true));
  on('sign-out', 'click', signOut);
  on('prefs-back', 'click', prefsBack);
  on('close-prefs', 'click', closePrefsDone);
  on('pref-lang', 'click', (e) => {
    const choice = e.target.closest('[data-v]');
    if (choice) applyLanguage(choice.getAttribute('data-v'), true);
  });
  for (const [id, page] of [['open-language', 'language'], ['open-security', 'security'], ['open-about', 'about'],
    ['open-shortcuts', 'shortcuts'], ['open-privacy', 'privacy'], ['open-licenses', 'licenses']]) {
    on(id, 'click', () => showPrefsPage(page));
  }
  on('open-website', 'click', () => openOutside(SITE_URL));
  on('open-source', 'click', () => openOutside(SOURCE_URL));
  wireSettings();
  on('update-later', 'click', closeUpdate);
  on('update-dialog', 'cancel', (e) => {
    e.preventDefault();
    closeUpdate();
  });
  window.addEventListener('message', onFrameMessage);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && closeTop()) e.preventDefault();
    trapFocus(e);
  });
  window.addEventListener('pagehide', () => {
    clearInterval(S.lanTimer);
    S.lanTimer = 0;
  });
  if (S.homeScreen) wirePullToRefresh();
}

function start() {
  S.key = takeShellKey();
  S.host = findHost();
  S.langPref = normalizeLanguagePref(readStore('local', 'pelmora-lang'));
  S.info = readPhoneInfo();
  S.lastPhone = readStore('local', 'last-phone');
  S.homeScreen = document.documentElement.hasAttribute('data-pelmora-ios');
  if (S.homeScreen) S.stored = readStoredHome().phones;
  wire();
  defineHostFunctions();
  tellHost({ type: 'plain' });
  applyLanguage(S.langPref, true);
  listen();
  refreshDevices(true);
  if (U.auto) checkUpdates(true);
  if (S.homeScreen && S.stored.some((p) => p.route === 'lan')) startLanDiscovery();
  loadLocalDevice();
  loadPins();
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    TEXTS, WALLPAPERS, formatPin, pretty, withModel, shortName, originOf, proxyTarget, normalizeLanguagePref,
    resolveLanguage, textOf, snapshotApplies, clearTailnetRoutes, isPrivateIPv4, phoneArt, phoneLabel, phoneStatus,
    mergePhoneInfo, composeHome, dialContent, retryDelay, refreshResult,
    scannedInvitation, qrDecodeSize, pairingCode, isPinText, pairingCandidates, pairingTarget, pastedInvitation, catWaitView,
  };
} else {
  start();
}

if (typeof module === 'object' && module.exports) {
  Object.assign(module.exports, {
    formatSize, releaseNoteBlocks, offerNotes, validOffer, updateStatusText, updateDialogView, applyDownloadLine, shortcutKeys, licenseTitle,
  });
}
